#pragma once
// Compact JSON text: no white space at all. Pieces append to a caller's string
// buffer and never fail.
//
// Strings escape `"` and `\`, write \b \f \n \r \t for those controls and
// \u00xx (lower-case hex) for every other byte below 0x20; everything else,
// DEL, "/" and non-ASCII UTF-8 included, is copied as it stands.
//
// Floats are written in the shortest form that reads back to the same double:
// plain with ".0" for whole numbers up to 16 digits (1.0, 1234567890123456.0),
// "0." and zeros down to 0.00001, exponent notation beyond (1e16, 1.5e-7,
// 1.7976931348623157e308); NaN and the infinities are written as null.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::json {

class Value;

/// `s` as a quoted, escaped JSON string.
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
/// A finite double in its shortest form; NaN and infinities as null.
void write_f64(std::string& out, double d);
void write_bool(std::string& out, bool b);
void write_null(std::string& out);
/// A whole value, compact; object keys in entry order.
void write_value(std::string& out, const Value& v);

/// The compact text of a value.
std::string to_compact(const Value& v);

/// The shortest text of a double as write_f64 lays it out; non-finite values
/// give "NaN", "inf" and "-inf" (for messages, never for JSON).
std::string format_f64(double d);

/// An object being written: a comma before every key but the first.
class ObjectWriter {
 public:
  /// Writes the opening brace.
  explicit ObjectWriter(std::string& out);
  /// Writes "{}" at once: an object known to stay empty; end() then writes nothing.
  static ObjectWriter empty_object(std::string& out);

  /// Writes the separating comma (unless first), the key and the colon; the
  /// caller appends the value next.
  void key(std::string_view key);

  void str(std::string_view key, std::string_view value);
  void u64(std::string_view key, std::uint64_t value);
  void i64(std::string_view key, std::int64_t value);
  void f64(std::string_view key, double value);
  void boolean(std::string_view key, bool value);
  void null(std::string_view key);
  void value(std::string_view key, const Value& value);

  /// Writes the closing brace (nothing for empty_object()).
  void end();

  /// No key written yet.
  bool empty() const { return state_ != State::kRest; }
  std::string& out() { return *out_; }

 private:
  enum class State : std::uint8_t { kClosedEmpty, kFirst, kRest };
  ObjectWriter(std::string& out, State state) : out_(&out), state_(state) {}
  std::string* out_;
  State state_;
};

/// An array being written: a comma before every element but the first.
class ArrayWriter {
 public:
  /// Writes the opening bracket.
  explicit ArrayWriter(std::string& out);
  /// Writes the separating comma unless this is the first element; the caller
  /// appends the element next.
  void element();
  void str(std::string_view value);
  void u64(std::uint64_t value);
  void value(const Value& value);
  /// Writes the closing bracket.
  void end();
  std::string& out() { return *out_; }

 private:
  std::string* out_;
  bool first_ = true;
};

}  // namespace vorn::json
