#pragma once
// How messages describe a value that was found, and the decoding messages
// themselves. The errors built here carry no position: a reader places them
// (Reader::error, Reader::fix); errors about an in-memory value stay unplaced.
//
// Descriptions: "null", "boolean `true`", "integer `5`", "floating point
// `1000.0`", "string \"text\"", "sequence", "map".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json/error.hpp"

namespace vorn::json {

class Value;
class Content;
struct Number;

std::string describe_bool(bool b);
std::string describe_u64(std::uint64_t n);
std::string describe_i64(std::int64_t n);
/// Shortest text that reads back, whole numbers with ".0" (1e3 → 1000.0).
std::string describe_f64(double d);
/// The text quoted, with \" \\ \n \r \t \0 and \u{..} for other characters
/// that do not print (and \x.. for bytes that are no UTF-8).
std::string describe_string(std::string_view s);
std::string describe(const Number& n);
std::string describe(const Value& v);
std::string describe(const Content& c);

inline constexpr std::string_view kNullDescription = "null";
inline constexpr std::string_view kSequenceDescription = "sequence";
inline constexpr std::string_view kMapDescription = "map";

/// The reader's own syntax messages, for readers built on Reader that must
/// raise one themselves (with Reader::peek_error at the offending byte).
namespace syntax {
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedCommaOrBrace = "expected `,` or `}`";
inline constexpr const char* kExpectedCommaOrBracket = "expected `,` or `]`";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kKeyMustBeString = "key must be a string";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidCodePoint = "invalid unicode code point";
inline constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kRecursionLimit = "recursion limit exceeded";
}  // namespace syntax

/// "missing field `{}`"
Error missing_field(std::string_view field);
/// "duplicate field `{}`"
Error duplicate_field(std::string_view field);
/// "invalid type: {}, expected {}" with a description and an expectation.
Error invalid_type(std::string_view unexpected, std::string_view expected);
/// "invalid value: {}, expected {}"
Error invalid_value(std::string_view unexpected, std::string_view expected);
/// "invalid length {}, expected {}"
Error invalid_length(std::size_t length, std::string_view expected);
/// "unknown variant `{}`, expected {}": one name in backticks, two joined by
/// " or ", more after "one of " separated by ", " ("there are no variants" for none).
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

}  // namespace vorn::json
