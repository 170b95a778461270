#pragma once
// The buffered value: a JSON value read whole before its reader knows what it
// must be. Unlike Value it keeps every object entry as written, a repeated
// key as a further entry, so a later decoder can still refuse the repeat.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value.hpp"

namespace vorn::json {

struct ContentEntry;

class Content {
 public:
  using Seq = std::vector<Content>;
  using Map = std::vector<ContentEntry>;  // entries in text order, repeats kept

  Content() = default;
  Content(std::nullptr_t);
  explicit Content(bool b);
  explicit Content(std::uint64_t n);
  /// A negative integer (0 and up are unsigned, as in Value).
  explicit Content(std::int64_t n);
  explicit Content(double d);
  explicit Content(std::string s);
  explicit Content(Seq s);
  explicit Content(Map m);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Checked access: the kind must match.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Seq& as_seq() const { return std::get<Seq>(v_); }
  Seq& as_seq() { return std::get<Seq>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  /// The value tree: a repeated key keeps the place of its first entry and
  /// takes the value of its last. Moves the texts out.
  Value into_value() &&;
  Value to_value() const;
  /// The buffered form of a value, as reading its text would have buffered
  /// it. Moves the texts out.
  static Content from_value(Value&& v);

  bool operator==(const Content& other) const;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Seq, Map> v_;
};

struct ContentEntry {
  std::string key;
  Content value;
  bool operator==(const ContentEntry&) const = default;
};

}  // namespace vorn::json
