#pragma once
// PuTTY's private key files (PPK versions 2 and 3), read and converted to the
// OpenSSH form the key library loads.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "engine/keys/openssh_key_file.hpp"
#include "engine/keys/ssh_key.hpp"

namespace vorn {

inline constexpr std::string_view kPpkMagic = "PuTTY-User-Key-File-";

/// True when the text starts like a PPK file.
bool looks_like_ppk(std::string_view text);

/// The "Encryption" header of a PPK file: true for anything but "none"; none
/// when the text is not a PPK file.
std::optional<bool> ppk_is_encrypted(std::string_view text);

/// Decodes (and with the passphrase decrypts and authenticates) a PPK file.
/// The error is the key library's own text ("the key is encrypted and no
/// passphrase was given", "wrong passphrase ...", ...).
Result<OpenSshKeyMaterial, KeyError> read_ppk(std::string_view text,
                                              std::optional<std::string_view> passphrase);

}  // namespace vorn
