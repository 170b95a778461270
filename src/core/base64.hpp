#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/"): encoding, a strict
// decoder (padding required, no white space, no stray bits in the last symbol)
// for the bytes requests carry, and a lenient one for what key files and
// known_hosts lines hold.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

/// Standard Base64 with padding, unwrapped.
std::string base64_encode(std::string_view data);

/// Standard Base64; white space anywhere is skipped, padding is optional.
/// None for any other character or a truncated quantum.
std::optional<std::string> base64_decode(std::string_view text);

/// The decoded bytes, or USAGE whose message describes the first fault: "Invalid
/// symbol {byte}, offset {index}.", "Invalid input length: {n}", "Invalid last symbol
/// {byte}, offset {index}." or "Invalid padding" (callers put it in their own
/// message). An empty text gives empty bytes.
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace vorn
