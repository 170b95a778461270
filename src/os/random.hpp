#pragma once
// Bytes from the kernel's cryptographically secure random source.

#include <cstddef>
#include <system_error>

namespace vorn::os {

/// Fills buf with len random bytes (getrandom, waiting until the pool is initialised).
void random_bytes(unsigned char* buf, std::size_t len, std::error_code& ec);

}  // namespace vorn::os
