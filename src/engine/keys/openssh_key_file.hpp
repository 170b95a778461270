#pragma once
// OpenSSH's private key file format ("openssh-key-v1", PROTOCOL.key): the
// writer for the keys vorn generates and converts, and a reader of the
// unencrypted header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

/// One key as the file holds it. The fields are wire-encoded; the private
/// ones are wiped when the value dies.
struct OpenSshKeyMaterial {
  std::string key_type;        // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string public_blob;     // the public key in SSH wire form
  std::string private_fields;  // what follows the key type in the private section
  std::string comment;

  OpenSshKeyMaterial() = default;
  OpenSshKeyMaterial(OpenSshKeyMaterial&&) = default;
  OpenSshKeyMaterial& operator=(OpenSshKeyMaterial&&) = default;
  ~OpenSshKeyMaterial();
};

/// Rounds of bcrypt_pbkdf in the files vorn writes (OpenSSH's own default).
inline constexpr std::uint32_t kOpenSshKdfRounds = 16;

/// Encodes one key as OpenSSH private key text, LF line ends, Base64 lines of
/// 70 characters. With a passphrase: cipher "aes256-ctr", kdf "bcrypt" with a
/// random 16-byte salt and `rounds`; without: "none". Errors: INTERNAL
/// "encrypt key: {}".
Result<std::string> encode_openssh_private_key(const OpenSshKeyMaterial& key,
                                               std::optional<std::string_view> passphrase,
                                               std::uint32_t rounds = kOpenSshKdfRounds);

/// The OpenSSH public key line: algorithm, Base64 blob and comment, separated
/// by single spaces, without a line end.
std::string public_key_line(const OpenSshKeyMaterial& key);

/// The clear part of an OpenSSH private key file's header.
struct OpenSshKeyHeader {
  std::string cipher;  // "none" when the private section is not encrypted
  std::string kdf;
  std::uint32_t kdf_rounds = 0;  // 0 when the kdf has no options
  std::size_t salt_size = 0;
  std::uint32_t key_count = 0;
  std::string public_blob;  // of the first key
};

inline constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
inline constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";

/// Decodes the armour and header of OpenSSH private key text; none when the
/// text is not in that format or its header does not decode.
std::optional<OpenSshKeyHeader> read_openssh_key_header(std::string_view text);

}  // namespace vorn
