#pragma once
// Keys of the SSH key library (libssh) behind a handle of our own, and the
// decoders that give them clear error texts (the library itself reports -1).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

/// A private key, public key or OpenSSH certificate. Copies share the key;
/// it is freed with the last copy.
class SshKey {
 public:
  SshKey() = default;
  explicit operator bool() const { return handle_ != nullptr; }

  /// The SSH name of the key's algorithm ("ssh-ed25519", "ecdsa-sha2-nistp256",
  /// "ssh-rsa", or a certificate's "...-cert-v01@openssh.com").
  std::string type_name() const;
  bool is_certificate() const;

 private:
  friend struct SshKeyAccess;
  std::shared_ptr<void> handle_;
};

/// A key library failure: its text only (never a passphrase).
struct KeyError {
  std::string text;
};
using KeyResult = Result<SshKey, KeyError>;

/// Decodes private key text: OpenSSH, PEM (PKCS#1, SEC1, PKCS#8, encrypted or
/// not) or PuTTY PPK v2/v3. Never prompts. An encrypted key without a
/// passphrase fails with "the key is encrypted and no passphrase was given".
KeyResult decode_private_key(std::string_view text, std::optional<std::string_view> passphrase);

/// Whether PEM private key text is encrypted: PKCS#8 "ENCRYPTED PRIVATE KEY",
/// or the "Proc-Type: 4,ENCRYPTED" header of the older forms.
bool pem_is_encrypted(std::string_view text);

/// One OpenSSH public key line ("<algorithm> <base64> [comment]").
struct PublicKeyLine {
  SshKey key;
  std::string algorithm;  // the key library's name for the parsed key
  std::string blob;       // the decoded wire blob
};
Result<PublicKeyLine, KeyError> parse_public_key_line(std::string_view line);

/// An OpenSSH certificate line; fails for a plain public key.
KeyResult parse_certificate_line(std::string_view line);

/// "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest.
std::string sha256_fingerprint(std::string_view blob);

/// The wire blob of a key's public half (for a certificate, the certificate).
std::optional<std::string> public_blob(const SshKey& key);

}  // namespace vorn
