#pragma once
// Strict standard Base64 (RFC 4648 alphabet with "+" and "/", padding required,
// no white space, no stray bits in the last symbol) for the bytes requests carry.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

/// The decoded bytes, or USAGE whose message describes the first fault: "Invalid
/// symbol {byte}, offset {index}.", "Invalid input length: {n}", "Invalid last symbol
/// {byte}, offset {index}." or "Invalid padding" (callers put it in their own
/// message). An empty text gives empty bytes.
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace vorn
