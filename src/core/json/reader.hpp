#pragma once
// A streaming JSON text reader over an in-memory text (RFC 8259 grammar).
//
// Callers walk the text token by token and decode straight into their
// records. Every step skips the white space (space, tab, LF, CR) in front of
// its token itself and leaves the reader just behind what it consumed. A
// failure leaves the reader unusable for the rest of the text.
//
// Places in messages: syntax errors point at the byte where they were found
// (the text's last byte at its end); decoding errors raised through error()
// or fix() point at the last byte consumed: the last byte of a wrong scalar,
// or the byte in front of an array or object that was not entered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace vorn::json {

/// A number with the kind the text gives it: written without fraction and
/// exponent, 0 to 2^64-1 is unsigned and -2^63 to -1 signed; anything else
/// (a fraction, an exponent, a larger magnitude, -0) is a float.
struct Number {
  Kind kind = Kind::kU64;  // kU64, kI64 or kF64
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Value to_value() const;
};

class Reader {
 public:
  /// Objects and arrays a text may have open at once: one less than this.
  static constexpr int kNestingBudget = 128;

  /// The reader views text, which must outlive it.
  explicit Reader(std::string_view text) : text_(text) {}
  explicit Reader(const char* text) : text_(text) {}
  Reader(std::string&&) = delete;

  std::string_view text() const { return text_; }
  /// Index of the next byte to read.
  std::size_t index() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  /// The next byte (0 to 255), or -1 at the end of the text.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
  /// Consumes one byte (the caller has peeked it).
  void eat() { ++pos_; }
  /// Skips white space and returns peek().
  int skip_whitespace();

  /// The place of the last byte consumed (column 0 right after a line break).
  Position position() const;
  /// The place of the next byte, or of the text's last byte at its end.
  Position peek_position() const;
  Error error(std::string message) const { return Error(std::move(message), position()); }
  Error peek_error(std::string message) const { return Error(std::move(message), peek_position()); }
  /// Places an error raised away from the text (for example by a record's
  /// decoder) at position(), unless it already has a place.
  Error fix(Error e) const { return std::move(e).at(position()); }

  /// Takes one step of the nesting budget and consumes the `[` or `{` the
  /// reader stands at; "recursion limit exceeded" when the step is the last.
  Result<void> enter();
  /// Gives the step back once the array or object has been closed.
  void leave() { ++budget_; }
  int budget() const { return budget_; }

  // Tokens, read from their first byte (white space already skipped).

  /// Reads a string from its opening quote, unescaped.
  Result<std::string> read_string();
  /// The same without a copy when the string holds no escape: the view points
  /// into the text or into scratch, and lives until either changes.
  Result<std::string_view> read_string(std::string& scratch);
  /// Reads a number from its sign or first digit.
  Result<Number> read_number();
  /// Reads the literal word ("true", "false" or "null") from its first byte.
  Result<void> read_literal(std::string_view word);

  // Structure. Each skips white space first.

  /// Expects the `:` behind a key.
  Result<void> expect_colon();
  /// Inside an object: whether another key follows (first: no entry read
  /// yet). Consumes a separating comma and stops at the key's opening quote;
  /// stops at (does not consume) the closing brace.
  Result<bool> map_has_next_key(bool first);
  /// Inside an array: whether another element follows. Consumes a separating
  /// comma; stops at (does not consume) the closing bracket.
  Result<bool> seq_has_next(bool first);
  /// Consumes the `}` that closes an object after its last entry.
  Result<void> expect_map_end();
  /// Consumes the `]` that closes an array after its last element.
  Result<void> expect_seq_end();
  /// The whole text must end here, white space aside.
  Result<void> expect_end();

  /// Skips one whole value, checking its syntax but not using the nesting
  /// budget. Iterative: any depth is skipped without deep recursion. Only
  /// the grammar is checked: a \u escape needs four hex digits (a lone
  /// surrogate passes) and a number of any magnitude passes.
  Result<void> skip_value();
  /// Passes over one whole value as reading it into a tree would check it:
  /// the nesting budget is spent, escapes must form characters and numbers
  /// must fit a double. Nothing is kept.
  Result<void> check_value();

  /// Reading again a value that check_value() passed, for a reader that had
  /// kept it whole: an array with more elements than a record reads fails
  /// with its length ("invalid length 13, expected 12 elements in sequence")
  /// rather than at the first extra element.
  void set_counting_extra_elements(bool on) { count_extra_ = on; }
  bool counting_extra_elements() const { return count_extra_; }

  /// The "invalid type: {}, expected {}" error for the value at the reader.
  /// A scalar is read to be described (its syntax error wins if it has one);
  /// an array or object is described without being entered.
  Error peek_invalid_type(std::string_view expected);

 private:
  /// strict: a \u escape must make a character (not a lone surrogate).
  Result<void> scan_string(std::string* out, bool strict = true);
  Result<void> read_unicode_escape(std::string* out, bool strict);
  Result<std::uint16_t> read_hex4();
  Result<void> scan_digits();
  struct ScannedNumber;
  /// The number grammar alone; out may be null (skipping).
  Result<void> scan_number(ScannedNumber* out);
  Result<void> walk_value(bool check);

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
  bool count_extra_ = false;
};

}  // namespace vorn::json
