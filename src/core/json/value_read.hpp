#pragma once
// Typed reads from an in-memory value (a Value or a buffered Content), with
// the same messages as the text readers but no position.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/content.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace vorn::json {

/// The text of a string value, moved out; anything else fails naming `expected`.
Result<std::string> take_str(Value&& v, std::string_view expected = "a string");
Result<std::string> take_str(Content&& c, std::string_view expected = "a string");
/// true or false; anything else fails naming "a boolean".
Result<bool> get_boolean(const Value& v);
Result<bool> get_boolean(const Content& c);
/// An integer from 0 to max: a larger or negative one is an invalid value, a
/// float or another kind an invalid type, both naming `name`.
Result<std::uint64_t> get_uint(const Value& v, std::uint64_t max, std::string_view name);
Result<std::uint64_t> get_uint(const Content& c, std::uint64_t max, std::string_view name);
/// An integer from -2^63 to 2^63-1; as get_uint otherwise.
Result<std::int64_t> get_int(const Value& v, std::string_view name = "i64");
Result<std::int64_t> get_int(const Content& c, std::string_view name = "i64");
/// Any number as a double; anything else fails naming `name`.
Result<double> get_float(const Value& v, std::string_view name = "f64");
Result<double> get_float(const Content& c, std::string_view name = "f64");

}  // namespace vorn::json
