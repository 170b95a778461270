#pragma once
// bcrypt_pbkdf: the key derivation OpenSSH uses for its private key files
// ("bcrypt" in the key's header). OpenSSL has no such function.

#include <cstdint>
#include <span>
#include <string_view>

namespace vorn {

/// Fills `out` with key material derived from `passphrase` and `salt` over
/// `rounds` rounds. Returns false for an empty salt or output, or zero rounds.
bool bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt,
                  std::uint32_t rounds, std::span<std::uint8_t> out);

}  // namespace vorn
