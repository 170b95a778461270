#pragma once
// Key files on disk: loading, the encryption test, the private-key sniff and
// the certificate that goes with a key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "engine/keys/ssh_key.hpp"

namespace vorn {

/// A whole file as UTF-8 text; the error is the system's text (or a note that
/// the bytes are not UTF-8).
Result<std::string, KeyError> read_utf8_file(const std::filesystem::path& path);

/// Reads and decodes a private key file (see decode_private_key).
KeyResult load_private_key_file(const std::filesystem::path& path,
                                std::optional<std::string_view> passphrase);

/// Whether the key file is passphrase-protected, judged from its decoded
/// header: the cipher of an OpenSSH key, the "Encryption" line of a PPK file,
/// the encryption markers of a PEM key. False when unreadable; never fails.
bool key_file_is_encrypted(const std::filesystem::path& path);

/// Whether the first 64 bytes of the file mention "PRIVATE KEY"; never fails.
bool looks_like_private_key(const std::filesystem::path& path);

/// The certificate at `certificate_path`, or beside the key as
/// "<key>-cert.pub": a regular file holding an OpenSSH certificate line.
/// None in every other case; never fails.
std::optional<SshKey> find_certificate(
    const std::filesystem::path& key_path,
    const std::optional<std::filesystem::path>& certificate_path);

}  // namespace vorn
