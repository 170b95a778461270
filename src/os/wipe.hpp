#pragma once
// Overwriting memory that held a secret. This is the one primitive every wipe
// in the program comes down to; above the platform layer, use
// core/secure_memory.hpp.

#include <cstddef>

namespace vorn::os {

/// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot drop,
/// even when the memory is freed right after.
void wipe(void* p, std::size_t n);

}  // namespace vorn::os
