#include "engine/keys/ppk.hpp"

#include <argon2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/base64.hpp"
#include "core/decimal.hpp"
#include "core/secure_memory.hpp"
#include "engine/keys/ssh_wire.hpp"

namespace vorn {
namespace {

using PpkResult = Result<OpenSshKeyMaterial, KeyError>;

constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kAesBlockSize = 16;
constexpr std::size_t kV3MacKeySize = 32;
// A key file is outside input: refuse Argon2 costs far above what puttygen
// writes (8 MiB, passes timed to about 0.1 s) instead of letting a file claim
// gigabytes or minutes. The work bound allows 8 MiB with 2048 passes.
constexpr unsigned long long kMaxArgon2MemoryKib = 1024ULL * 1024;
constexpr unsigned long long kMaxArgon2WorkKib = 16ULL * 1024 * 1024;
// Lanes are threads of the derivation; puttygen writes 1 unless told otherwise.
constexpr unsigned long long kMaxArgon2Parallelism = 16;
constexpr std::size_t kMaxArgon2SaltBytes = 1024;

PpkResult fail(std::string text) { return PpkResult(KeyError{std::move(text)}); }

// The lines of the file; PuTTY writes LF but accepts CR LF and CR alone.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

class Lines {
 public:
  explicit Lines(std::string_view text) : lines_(split_lines(text)) {}

  // The value of the next line when it is "<name>: <value>".
  std::optional<std::string_view> header(std::string_view name) {
    if (pos_ >= lines_.size()) return std::nullopt;
    std::string_view line = lines_[pos_];
    if (line.size() < name.size() + 2 || line.substr(0, name.size()) != name ||
        line.substr(name.size(), 2) != ": ") {
      return std::nullopt;
    }
    ++pos_;
    return line.substr(name.size() + 2);
  }

  // "<name>: <count>" followed by that many lines of Base64.
  std::optional<std::string> blob(std::string_view name) {
    auto count_text = header(name);
    if (!count_text) return std::nullopt;
    const auto count = read_decimal<unsigned>(*count_text);
    if (!count || *count > lines_.size() - pos_) return std::nullopt;
    std::string b64;
    for (unsigned i = 0; i < *count; ++i) b64.append(lines_[pos_++]);
    return base64_decode(b64);
  }

 private:
  std::vector<std::string_view> lines_;
  std::size_t pos_ = 0;
};

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::optional<unsigned long long> parse_number(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return read_decimal<unsigned long long>(*text);
}

// Cipher key, IV and MAC key, in that order, as one buffer.
using KeyMaterial = WipedString;

std::string sha1(std::string_view a, std::string_view b) {
  unsigned char out[SHA_DIGEST_LENGTH];
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx.get(), a.data(), a.size());
  EVP_DigestUpdate(ctx.get(), b.data(), b.size());
  EVP_DigestFinal_ex(ctx.get(), out, nullptr);
  std::string s(reinterpret_cast<char*>(out), sizeof out);
  secure_wipe(out, sizeof out);
  return s;
}

// Version 2: two SHA-1 hashes for the AES key, a zero IV, SHA-1 for the MAC key.
void derive_v2(std::string_view passphrase, bool encrypted, KeyMaterial& km) {
  if (encrypted) {
    std::string h0 = sha1(std::string_view("\0\0\0\0", 4), passphrase);
    std::string h1 = sha1(std::string_view("\0\0\0\1", 4), passphrase);
    km.text = h0 + h1;
    km.text.resize(kAesKeySize);
    km.text.append(kAesBlockSize, '\0');
    secure_wipe(h0);
    secure_wipe(h1);
  }
  std::string mac_key = sha1("putty-private-key-file-mac-key", encrypted ? passphrase : "");
  km.text += mac_key;
  secure_wipe(mac_key);
}

// Version 3: Argon2 gives key, IV and MAC key in one output.
std::optional<std::string> derive_v3(Lines& lines, std::string_view passphrase, KeyMaterial& km) {
  auto flavour = lines.header("Key-Derivation");
  auto memory = parse_number(lines.header("Argon2-Memory"));
  auto passes = parse_number(lines.header("Argon2-Passes"));
  auto parallelism = parse_number(lines.header("Argon2-Parallelism"));
  auto salt_hex = lines.header("Argon2-Salt");
  if (!flavour || !memory || !passes || !parallelism || !salt_hex) {
    return "malformed PuTTY key file (key derivation)";
  }
  // The reference Argon2 library runs every flavour with any passes and
  // parallelism: puttygen times its passes, and on a busy machine writes
  // Argon2i with a single one.
  argon2_type type = Argon2_id;
  if (*flavour == "Argon2id") {
    type = Argon2_id;
  } else if (*flavour == "Argon2i") {
    type = Argon2_i;
  } else if (*flavour == "Argon2d") {
    type = Argon2_d;
  } else {
    return fmt::format("unsupported PuTTY key derivation {}", *flavour);
  }
  auto salt = hex_decode(*salt_hex);
  if (!salt) return "malformed PuTTY key file (Argon2 salt)";
  if (salt->size() < ARGON2_MIN_SALT_LENGTH || salt->size() > kMaxArgon2SaltBytes) {
    return fmt::format("unsupported Argon2 parameters (salt of {} bytes)", salt->size());
  }
  if (*memory > kMaxArgon2MemoryKib || *passes == 0 || *passes > kMaxArgon2WorkKib ||
      *memory * *passes > kMaxArgon2WorkKib || *parallelism == 0 ||
      *parallelism > kMaxArgon2Parallelism) {
    return fmt::format("refused Argon2 parameters (memory {} KiB, passes {}, parallelism {})",
                       *memory, *passes, *parallelism);
  }
  km.text.assign(kAesKeySize + kAesBlockSize + kV3MacKeySize, '\0');
  const int rc = argon2_hash(
      static_cast<std::uint32_t>(*passes), static_cast<std::uint32_t>(*memory),
      static_cast<std::uint32_t>(*parallelism), passphrase.data(), passphrase.size(), salt->data(),
      salt->size(), km.text.data(), km.text.size(), nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) {
    return fmt::format("Argon2 failed (memory {} KiB, passes {}, parallelism {}): {}", *memory,
                       *passes, *parallelism, argon2_error_message(rc));
  }
  return std::nullopt;
}

bool aes256_cbc_decrypt(std::string& data, std::string_view key, std::string_view iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  int len = 0;
  return ctx &&
         EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                            reinterpret_cast<const unsigned char*>(key.data()),
                            reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_DecryptUpdate(ctx.get(), bytes, &len, bytes, static_cast<int>(data.size())) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), bytes + len, &len) == 1;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC accepts an empty key through a non-null pointer only.
  static const unsigned char kEmpty = 0;
  HMAC(md, key.empty() ? static_cast<const void*>(&kEmpty) : key.data(),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Leading zero bytes of an mpint's magnitude dropped, or padded to `size`.
std::string fixed_width(std::string_view magnitude, std::size_t size) {
  while (magnitude.size() > size && magnitude.front() == '\0') magnitude.remove_prefix(1);
  std::string out(size > magnitude.size() ? size - magnitude.size() : 0, '\0');
  out.append(magnitude);
  return out;
}

// Combines the public blob and PuTTY's private fields into OpenSSH's form.
PpkResult convert(std::string_view algorithm, std::string_view pub, std::string_view priv,
                  std::string_view comment) {
  WireReader p(pub);
  WireReader s(priv);
  auto type = p.string();
  if (!type || *type != algorithm)
    return fail("PuTTY key file: public key does not match its algorithm");
  OpenSshKeyMaterial m;
  m.key_type = std::string(algorithm);
  m.public_blob = std::string(pub);
  m.comment = std::string(comment);
  WireWriter out;
  if (algorithm == "ssh-rsa") {
    auto e = p.string();
    auto n = p.string();
    auto d = s.string();
    auto pp = s.string();
    auto q = s.string();
    auto iqmp = s.string();
    if (!n || !iqmp) return fail("PuTTY key file: truncated RSA key");
    out.string(*n).string(*e).string(*d).string(*iqmp).string(*pp).string(*q);
  } else if (algorithm == "ssh-dss") {
    auto pp = p.string();
    auto q = p.string();
    auto g = p.string();
    auto y = p.string();
    auto x = s.string();
    if (!y || !x) return fail("PuTTY key file: truncated DSA key");
    out.string(*pp).string(*q).string(*g).string(*y).string(*x);
  } else if (algorithm == "ecdsa-sha2-nistp256" || algorithm == "ecdsa-sha2-nistp384" ||
             algorithm == "ecdsa-sha2-nistp521") {
    auto curve = p.string();
    auto point = p.string();
    auto d = s.string();
    if (!point || !d) return fail("PuTTY key file: truncated ECDSA key");
    out.string(*curve).string(*point).string(*d);
  } else if (algorithm == "ssh-ed25519") {
    auto point = p.string();
    auto k = s.string();
    if (!point || !k || point->size() != 32) return fail("PuTTY key file: truncated Ed25519 key");
    // PuTTY keeps the 32-byte seed as a number; OpenSSH keeps seed || public key.
    std::string secret = fixed_width(*k, 32);
    if (secret.size() != 32) return fail("PuTTY key file: malformed Ed25519 key");
    secret.append(*point);
    out.string(*point).string(secret);
    secure_wipe(secret);
  } else {
    return fail(fmt::format("unsupported PuTTY key type {}", algorithm));
  }
  m.private_fields = std::move(out).take();
  return m;
}

}  // namespace

bool looks_like_ppk(std::string_view text) { return text.substr(0, kPpkMagic.size()) == kPpkMagic; }

std::optional<bool> ppk_is_encrypted(std::string_view text) {
  if (!looks_like_ppk(text)) return std::nullopt;
  Lines lines(text);
  if (!lines.header(text.substr(0, text.find(':')))) return std::nullopt;
  auto encryption = lines.header("Encryption");
  if (!encryption) return std::nullopt;
  return *encryption != "none";
}

PpkResult read_ppk(std::string_view text, std::optional<std::string_view> passphrase) {
  if (!looks_like_ppk(text)) return fail("not a PuTTY key file");
  const auto colon = text.find(':');
  const std::string_view version = text.substr(kPpkMagic.size(), colon - kPpkMagic.size());
  if (version != "2" && version != "3") {
    return fail(fmt::format("unsupported PuTTY key file version {}", version));
  }
  const bool v3 = version == "3";
  Lines lines(text);
  auto algorithm = lines.header(text.substr(0, colon));
  auto encryption = lines.header("Encryption");
  auto comment = lines.header("Comment");
  if (!algorithm || !encryption || !comment) return fail("malformed PuTTY key file (header)");
  const bool encrypted = *encryption != "none";
  if (encrypted && *encryption != "aes256-cbc") {
    return fail(fmt::format("unsupported PuTTY key encryption {}", *encryption));
  }
  auto pub = lines.blob("Public-Lines");
  if (!pub) return fail("malformed PuTTY key file (public key)");
  if (encrypted && !passphrase) return fail("the key is encrypted and no passphrase was given");

  KeyMaterial km;
  if (v3 && encrypted) {
    if (auto err = derive_v3(lines, *passphrase, km)) return fail(std::move(*err));
  } else if (!v3) {
    derive_v2(passphrase.value_or(""), encrypted, km);
  }
  auto priv = lines.blob("Private-Lines");
  auto mac_hex = lines.header("Private-MAC");
  if (!priv || !mac_hex) return fail("malformed PuTTY key file (private key)");
  auto mac = hex_decode(*mac_hex);
  if (!mac) return fail("malformed PuTTY key file (MAC)");

  std::string_view key_bytes = km.text;
  if (encrypted) {
    if (priv->size() % kAesBlockSize != 0 ||
        !aes256_cbc_decrypt(*priv, key_bytes.substr(0, kAesKeySize),
                            key_bytes.substr(kAesKeySize, kAesBlockSize))) {
      secure_wipe(*priv);
      return fail("malformed PuTTY key file (encrypted data)");
    }
  }
  const std::string_view mac_key = encrypted ? key_bytes.substr(kAesKeySize + kAesBlockSize)
                                             : (v3 ? std::string_view() : key_bytes);
  WireWriter signed_data;
  signed_data.string(*algorithm).string(*encryption).string(*comment).string(*pub).string(*priv);
  const std::string expected = hmac(v3 ? EVP_sha256() : EVP_sha1(), mac_key, signed_data.data());
  signed_data.wipe();
  if (expected.size() != mac->size() ||
      CRYPTO_memcmp(expected.data(), mac->data(), expected.size()) != 0) {
    secure_wipe(*priv);
    return fail(encrypted ? "wrong passphrase (the PuTTY key's MAC does not match)"
                          : "corrupt PuTTY key file (its MAC does not match)");
  }
  PpkResult out = convert(*algorithm, *pub, *priv, *comment);
  secure_wipe(*priv);
  return out;
}

}  // namespace vorn
