#pragma once
// Blowfish's initial state, shared by the bcrypt key derivation only.

#include <cstdint>

namespace vorn::blowfish {

extern const std::uint32_t kInitP[18];
extern const std::uint32_t kInitS[4][256];

}  // namespace vorn::blowfish
