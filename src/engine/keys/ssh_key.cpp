#include "engine/keys/ssh_key.hpp"

#include <cstring>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/base64.hpp"
#include "core/secure_memory.hpp"
#include "engine/keys/openssh_key_file.hpp"
#include "engine/keys/ppk.hpp"
#include "engine/keys/ssh_key_access.hpp"
#include "engine/keys/ssh_wire.hpp"

namespace vorn {
namespace {

constexpr std::string_view kNeedPassphrase = "the key is encrypted and no passphrase was given";

KeyResult fail(std::string text) { return KeyResult(KeyError{std::move(text)}); }

// The library import with the refusing callback, of a NUL-terminated copy
// of the text; the copy (an unencrypted key's text is secret) is wiped.
ssh_key import(std::string_view text, std::optional<std::string_view> passphrase) {
  std::string copy(text);
  std::string pass = passphrase ? std::string(*passphrase) : std::string();
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(copy.c_str(), passphrase ? pass.c_str() : nullptr,
                                               refuse_passphrase_prompt, nullptr, &key);
  secure_wipe(copy);
  secure_wipe(pass);
  if (rc != SSH_OK) {
    ssh_key_free(key);
    return nullptr;
  }
  return key;
}

std::string blob_type(std::string_view blob) {
  WireReader r(blob);
  auto type = r.string();
  return type ? std::string(*type) : std::string("unknown");
}

KeyResult decode_openssh(std::string_view text, std::optional<std::string_view> passphrase) {
  auto header = read_openssh_key_header(text);
  if (!header) return fail("invalid OpenSSH private key (its header does not decode)");
  if (header->key_count != 1) {
    return fail(
        fmt::format("OpenSSH private key file holds {} keys, expected 1", header->key_count));
  }
  const bool encrypted = header->cipher != "none";
  if (encrypted && !passphrase) return fail(std::string(kNeedPassphrase));
  if (ssh_key key = import(text, encrypted ? passphrase : std::nullopt)) {
    return SshKeyAccess::adopt(key);
  }
  if (encrypted) {
    return fail(fmt::format("wrong passphrase, or key encryption {}/{} not supported",
                            header->cipher, header->kdf));
  }
  return fail(fmt::format("unsupported or damaged OpenSSH private key ({})",
                          blob_type(header->public_blob)));
}

KeyResult decode_pem(std::string_view text, std::optional<std::string_view> passphrase) {
  const bool encrypted = pem_is_encrypted(text);
  if (encrypted && !passphrase) return fail(std::string(kNeedPassphrase));
  if (ssh_key key = import(text, encrypted ? passphrase : std::nullopt)) {
    return SshKeyAccess::adopt(key);
  }
  return fail(encrypted ? "wrong passphrase, or PEM key encryption not supported"
                        : "unsupported or damaged PEM private key");
}

// Splits "<algorithm> <base64> [comment]" after trimming.
bool split_key_line(std::string_view line, std::string& algorithm, std::string& b64) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  std::size_t i = 0;
  while (i < line.size() && !is_space(line[i])) ++i;
  algorithm = std::string(line.substr(0, i));
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !is_space(line[j])) ++j;
  b64 = std::string(line.substr(i, j - i));
  return !algorithm.empty() && !b64.empty();
}

bool is_cert_type(enum ssh_keytypes_e type) {
  switch (type) {
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01:
    case SSH_KEYTYPE_DSS_CERT01:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool pem_is_encrypted(std::string_view text) {
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

int refuse_passphrase_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

std::string SshKey::type_name() const {
  if (!handle_) return {};
  const char* name = ssh_key_type_to_char(ssh_key_type(SshKeyAccess::raw(*this)));
  return name != nullptr ? name : "unknown";
}

bool SshKey::is_certificate() const {
  return handle_ && is_cert_type(ssh_key_type(SshKeyAccess::raw(*this)));
}

KeyResult decode_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
  if (looks_like_ppk(text)) {
    VORN_ASSIGN(auto material, read_ppk(text, passphrase));
    auto plain = encode_openssh_private_key(material, std::nullopt);
    if (!plain.ok()) return fail(plain.error().message);
    ssh_key key = import(*plain, std::nullopt);
    secure_wipe(*plain);
    if (key == nullptr) {
      return fail(fmt::format("PuTTY key of type {} is not supported", material.key_type));
    }
    return SshKeyAccess::adopt(key);
  }
  if (text.find(kOpenSshBegin) != std::string_view::npos) return decode_openssh(text, passphrase);
  if (text.find("-----BEGIN ") != std::string_view::npos &&
      text.find("PRIVATE KEY-----") != std::string_view::npos) {
    return decode_pem(text, passphrase);
  }
  return fail("unrecognized private key format");
}

Result<PublicKeyLine, KeyError> parse_public_key_line(std::string_view line) {
  using R = Result<PublicKeyLine, KeyError>;
  std::string algorithm, b64;
  if (!split_key_line(line, algorithm, b64)) return R(KeyError{"invalid public key line"});
  auto blob = base64_decode(b64);
  if (!blob) return R(KeyError{"invalid Base64 in public key line"});
  const enum ssh_keytypes_e type = ssh_key_type_from_name(algorithm.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN)
    return R(KeyError{fmt::format("unknown key algorithm {}", algorithm)});
  if (blob_type(*blob) != algorithm) {
    return R(KeyError{
        fmt::format("public key line names {} but holds a {} key", algorithm, blob_type(*blob))});
  }
  ssh_key key = nullptr;
  const int rc = is_cert_type(type) ? ssh_pki_import_cert_base64(b64.c_str(), type, &key)
                                    : ssh_pki_import_pubkey_base64(b64.c_str(), type, &key);
  if (rc != SSH_OK) {
    ssh_key_free(key);
    return R(KeyError{fmt::format("invalid {} public key", algorithm)});
  }
  PublicKeyLine out;
  out.key = SshKeyAccess::adopt(key);
  out.algorithm = out.key.type_name();
  out.blob = std::move(*blob);
  return out;
}

KeyResult parse_certificate_line(std::string_view line) {
  VORN_ASSIGN(auto parsed, parse_public_key_line(line));
  if (!parsed.key.is_certificate()) return fail("not an OpenSSH certificate");
  return parsed.key;
}

std::string sha256_fingerprint(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string b64 = base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::optional<std::string> public_blob(const SshKey& key) {
  if (!key) return std::nullopt;
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(SshKeyAccess::raw(key), &b64) != SSH_OK) return std::nullopt;
  auto blob = base64_decode(b64);
  ssh_string_free_char(b64);
  return blob;
}

}  // namespace vorn
