#pragma once
// Bytes as lower-case hexadecimal text (ids, digests).

#include <cstddef>
#include <string>

namespace vorn {

/// Two lower-case hex digits per byte, in order.
std::string hex_lower(const unsigned char* bytes, std::size_t len);

}  // namespace vorn
