// The file backend: every secret in one JSON object, encrypted with
// ChaCha20-Poly1305 into secrets.enc under a key from VORN_MASTER_KEY
// (Argon2id) or from master.key.

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/file_text.hpp"
#include "core/json/error.hpp"
#include "core/json/parse.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/private_file.hpp"
#include "core/secure_memory.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "store/secret_store.hpp"

namespace vorn {
namespace {

constexpr std::string_view kMagic = "VORNENC2";
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;  // 12
constexpr std::size_t kTagLen = crypto_aead_chacha20poly1305_ietf_ABYTES;       // 16
// Form B files written under a pass phrase: SHA-256 of this label and the phrase.
constexpr std::string_view kPassphraseLabel = "vorn-secrets-key-v1";
static_assert(kPassphraseLabel.size() == 19);
// Argon2id: 19456 KiB, 2 passes (libsodium runs one lane).
constexpr unsigned long long kArgonOps = 2;
constexpr std::size_t kArgonMem = 19456u * 1024u;

Error corrupt() { return Error(ErrorCode::kSecret, "secrets.enc is corrupt"); }
Error undecryptable() {
  return Error(ErrorCode::kSecret,
               "cannot decrypt secrets.enc (wrong VORN_MASTER_KEY or master.key?)");
}

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing is safe
  });
}

std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

MasterKey passphrase_sha256(const std::string& phrase) {
  MasterKey key;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kPassphraseLabel.data()),
                            kPassphraseLabel.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(phrase.data()),
                            phrase.size());
  crypto_hash_sha256_final(&st, key.bytes.data());
  secure_wipe(&st, sizeof st);
  return key;
}

// The compact plaintext: names in byte order (the map's), values as strings.
std::string plaintext_of(const SecretMap& secrets) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : secrets) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
    out += ':';
    json::write_string(out, value);
  }
  out += '}';
  return out;
}

Result<SecretMap> map_of(std::string_view plaintext) {
  auto parsed = json::parse_value(plaintext);
  if (!parsed) return Error::from_json(parsed.error().text());
  if (!parsed->is_object()) return Error::from_json("invalid type: expected an object of strings");
  SecretMap out;
  for (const auto& entry : parsed->as_object()) {
    if (!entry.value.is_string()) {
      return Error::from_json(fmt::format("invalid type: expected a string for `{}`", entry.key));
    }
    out[entry.key] = entry.value.as_string();
  }
  return out;
}

}  // namespace

MasterKey::~MasterKey() { secure_wipe(bytes.data(), bytes.size()); }

MasterPassphrase::MasterPassphrase(MasterPassphrase&& other) noexcept
    : set(other.set), valid_utf8(other.valid_utf8), value(other.value) {
  secure_wipe(other.value);
}

MasterPassphrase& MasterPassphrase::operator=(MasterPassphrase&& other) noexcept {
  if (this != &other) {
    secure_wipe(value);
    set = other.set;
    valid_utf8 = other.valid_utf8;
    value = other.value;
    secure_wipe(other.value);
  }
  return *this;
}

MasterPassphrase::~MasterPassphrase() { secure_wipe(value); }

const MasterPassphrase& take_master_passphrase() {
  static MasterPassphrase taken;
  static std::once_flag once;
  std::call_once(once, [] {
    if (char* v = std::getenv("VORN_MASTER_KEY")) {
      taken.set = true;
      taken.valid_utf8 = is_valid_utf8(v);
      if (taken.valid_utf8) taken.value = v;
      // unsetenv only unhooks the entry: its text stays in memory (for a variable
      // the process started with, in the block /proc/self/environ shows).
      secure_wipe(v, std::strlen(v));
      // Children we start must not inherit it.
      unsetenv("VORN_MASTER_KEY");
    }
  });
  return taken;
}

Result<MasterKey> SecretStore::load_master_key() const {
  ensure_sodium();
  const std::string path = home_.master_key_path();
  VORN_ASSIGN(auto existing, read_file_if_exists(path));
  if (!existing) {
    MasterKey fresh;
    randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
    WipedString hex{to_hex(fresh.bytes.data(), fresh.bytes.size())};
    // Only if the name is still free: two first readers must not each write
    // a key of their own and leave secrets.enc under the one that lost.
    VORN_ASSIGN(bool created, publish_private_file(path, hex.text));
    if (created) return fresh;
    VORN_ASSIGN(existing, read_file_if_exists(path));
    if (!existing) return Error::io("master.key vanished while it was created");
  }
  WipedString raw{std::move(*existing)};
  if (!is_valid_utf8(raw.text)) return Error::io("stream did not contain valid UTF-8");
  const std::string_view text = trim_white_space(raw.text);
  if (text.size() % 2 != 0) return Error(ErrorCode::kSecret, "master.key is corrupt");
  WipedString decoded;
  decoded.text.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return Error(ErrorCode::kSecret, "master.key is corrupt");
    decoded.text.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (decoded.text.size() != 32) {
    return Error(ErrorCode::kSecret, "master.key must contain 32 bytes (hex)");
  }
  MasterKey key;
  std::copy(decoded.text.begin(), decoded.text.end(), key.bytes.begin());
  return key;
}

Result<MasterKey> SecretStore::master_key_from_passphrase(
    const std::array<unsigned char, 16>& salt) const {
  if (!passphrase_.set || !passphrase_.valid_utf8) return load_master_key();
  ensure_sodium();
  MasterKey key;
  WipedString phrase{passphrase_.value};
  if (crypto_pwhash(key.bytes.data(), key.bytes.size(), phrase.text.data(), phrase.text.size(),
                    salt.data(), kArgonOps, kArgonMem, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return make_error(ErrorCode::kSecret, "derive key from VORN_MASTER_KEY: {}",
                      "out of memory or limits out of range");
  }
  return key;
}

Result<SecretMap> SecretStore::file_read() const {
  ensure_sodium();
  VORN_ASSIGN(auto content, read_file_if_exists(home_.secrets_enc_path()));
  if (!content) return SecretMap{};
  const WipedString file{std::move(*content)};
  const std::string& f = file.text;
  if (f.size() < kMagic.size()) return corrupt();
  MasterKey key;
  std::string_view body;
  if (std::string_view(f).starts_with(kMagic)) {
    if (f.size() < kMagic.size() + kSaltLen + kNonceLen) return corrupt();
    std::array<unsigned char, 16> salt{};
    std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(kMagic.size()), kSaltLen, salt.begin());
    VORN_ASSIGN(key, master_key_from_passphrase(salt));
    body = std::string_view(f).substr(kMagic.size() + kSaltLen);
  } else {
    if (f.size() < kNonceLen) return corrupt();
    if (passphrase_.set && passphrase_.valid_utf8) {
      key = passphrase_sha256(passphrase_.value);
    } else {
      VORN_ASSIGN(key, load_master_key());
    }
    body = f;
  }
  if (body.size() < kNonceLen + kTagLen) return undecryptable();
  const auto* nonce = reinterpret_cast<const unsigned char*>(body.data());
  const auto* sealed = nonce + kNonceLen;
  const std::size_t sealed_len = body.size() - kNonceLen;
  WipedString plain;
  plain.text.resize(sealed_len - kTagLen);
  unsigned long long plain_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.text.data()),
                                                &plain_len, nullptr, sealed, sealed_len, nullptr, 0,
                                                nonce, key.bytes.data()) != 0) {
    return undecryptable();
  }
  plain.text.resize(plain_len);
  return map_of(plain.text);
}

Result<void> SecretStore::file_write(const SecretMap& secrets) const {
  // JSON holds only text: bytes that are no UTF-8 would be written, and then
  // every later read of the file (all its secrets) would fail.
  for (const auto& [name, value] : secrets) {
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) {
      return Error::from_json("a secret name or value is not valid UTF-8");
    }
  }
  ensure_sodium();
  const bool form_a = passphrase_.set;
  std::array<unsigned char, 16> salt{};
  randombytes_buf(salt.data(), salt.size());
  MasterKey key;
  if (form_a) {
    VORN_ASSIGN(key, master_key_from_passphrase(salt));
  } else {
    VORN_ASSIGN(key, load_master_key());
  }
  std::array<unsigned char, kNonceLen> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  const WipedString plain{plaintext_of(secrets)};
  if (plain.text.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return Error(ErrorCode::kSecret, "encryption failed");
  }
  std::string out;
  if (form_a) {
    out += kMagic;
    out.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  }
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const std::size_t head = out.size();
  out.resize(head + plain.text.size() + kTagLen);
  unsigned long long sealed_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(out.data() + head), &sealed_len,
          reinterpret_cast<const unsigned char*>(plain.text.data()), plain.text.size(), nullptr, 0,
          nullptr, nonce.data(), key.bytes.data()) != 0) {
    return Error(ErrorCode::kSecret, "encryption failed");
  }
  out.resize(head + sealed_len);
  return write_private_file(home_.secrets_enc_path(), out);
}

}  // namespace vorn
