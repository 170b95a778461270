#pragma once
// The two JSON encodings of an Error: the object `code`, `message` and, only
// when the error has one, `hint` (an empty hint is written as "").

#include <string>

#include "core/error.hpp"

namespace vorn {

namespace json {
class Value;
}

/// The code as a JSON string holding its name.
json::Value to_value(ErrorCode code);
/// The error as an insertion-ordered JSON object.
json::Value to_value(const Error& error);
/// The error appended to out as a compact JSON object.
void serialize_json(const Error& error, std::string& out);

}  // namespace vorn
