#pragma once
// New key pairs for managed keys, made with OpenSSL's per-thread random
// generator (seeded from the system's random source).

#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "engine/keys/openssh_key_file.hpp"

namespace vorn {

/// The key kinds generation offers, by their type text.
enum class KeyKind { kEd25519, kEcdsaP256, kRsa4096 };

/// "ed25519", "ecdsa" or "rsa", compared exactly; none for any other text.
std::optional<KeyKind> key_kind_from_text(std::string_view type);

/// Generates a key pair (Ed25519; ECDSA on NIST P-256; RSA with a 4096-bit
/// modulus and exponent 65537) with the given comment. Error: INTERNAL
/// "keygen: {}".
Result<OpenSshKeyMaterial> generate_key_material(KeyKind kind, std::string_view comment);

}  // namespace vorn
