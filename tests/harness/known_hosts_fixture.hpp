#pragma once
// known_hosts fixtures made and checked with OpenSSH's own ssh-keygen.

#include <filesystem>
#include <string>

namespace vorn::test {

/// A known_hosts line for `name` with its name hashed by `ssh-keygen -H`
/// ("|1|salt|hash keytype base64"); empty when ssh-keygen fails.
std::string hashed_known_hosts_line(const std::string& name, const std::string& public_key);

/// Whether OpenSSH finds a key for `name` in the file (`ssh-keygen -F`).
bool openssh_finds(const std::filesystem::path& file, const std::string& name);

/// The public key text ("type base64") of a fresh key of the given ssh-keygen
/// type ("ed25519", "ecdsa", "rsa"); empty when ssh-keygen fails.
std::string fresh_public_key(const std::string& type = "ed25519");

}  // namespace vorn::test
