#pragma once
// Typed scalar reads from JSON text, with the decoding messages: a value of
// the wrong kind fails with "invalid type: {}, expected {}", an integer out of
// range with "invalid value: {}, expected {}". Each skips white space first;
// errors carry the reader's position. Null is a wrong value here: callers of
// optional fields test read_null() first.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/error.hpp"

namespace vorn::json {

class Reader;

/// Consumes null when it comes next and says so; otherwise consumes nothing
/// (a misspelt null fails with "expected ident").
Result<bool> read_null(Reader& r);

/// A JSON string; anything else fails naming `expected`.
Result<std::string> read_str(Reader& r, std::string_view expected = "a string");
/// true or false; anything else fails naming "a boolean".
Result<bool> read_boolean(Reader& r);
/// An integer from 0 to max. A larger or negative integer is an invalid
/// value, a float (1.0, 1e3) or any other kind an invalid type; both messages
/// name `name` ("u16", "u32", "u64", ...).
Result<std::uint64_t> read_uint(Reader& r, std::uint64_t max, std::string_view name);
/// An integer from -2^63 to 2^63-1; as read_uint otherwise.
Result<std::int64_t> read_int(Reader& r, std::string_view name = "i64");
/// Any JSON number as a double; anything else fails naming `name`.
Result<double> read_float(Reader& r, std::string_view name = "f64");

}  // namespace vorn::json
