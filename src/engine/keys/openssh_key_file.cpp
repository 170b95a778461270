#include "engine/keys/openssh_key_file.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base64.hpp"
#include "core/secure_memory.hpp"
#include "engine/keys/bcrypt_pbkdf.hpp"
#include "engine/keys/openssl_error.hpp"
#include "engine/keys/ssh_wire.hpp"

namespace vorn {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kLineLength = 70;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kAesBlockSize = 16;
// OpenSSH pads an unencrypted private section to its "none" cipher's block.
constexpr std::size_t kPlainBlockSize = 8;

Error encrypt_error(std::string_view detail) {
  return Error::internal(fmt::format("encrypt key: {}", detail));
}

Result<void> aes256_ctr(std::string& data, const std::uint8_t* key, const std::uint8_t* iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  int len = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes, &len, bytes, static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + len, &len) != 1) {
    return encrypt_error(openssl_error_text());
  }
  return ok_result();
}

std::string armour(std::string_view blob) {
  const std::string b64 = base64_encode(blob);
  std::string out;
  out.reserve(b64.size() + b64.size() / kLineLength + 80);
  out.append(kOpenSshBegin).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += kLineLength) {
    out.append(b64, i, kLineLength).push_back('\n');
  }
  out.append(kOpenSshEnd).push_back('\n');
  return out;
}

}  // namespace

OpenSshKeyMaterial::~OpenSshKeyMaterial() { secure_wipe(private_fields); }

Result<std::string> encode_openssh_private_key(const OpenSshKeyMaterial& key,
                                               std::optional<std::string_view> passphrase,
                                               std::uint32_t rounds) {
  const bool encrypt = passphrase.has_value();
  std::uint32_t check = 0;
  std::array<std::uint8_t, kSaltSize> salt{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1 ||
      (encrypt && RAND_bytes(salt.data(), salt.size()) != 1)) {
    return encrypt_error(openssl_error_text());
  }

  WireWriter section;
  section.u32(check).u32(check).string(key.key_type).raw(key.private_fields).string(key.comment);
  const std::size_t block = encrypt ? kAesBlockSize : kPlainBlockSize;
  for (std::uint8_t pad = 1; section.data().size() % block != 0; ++pad) section.u8(pad);
  std::string secret = std::move(section).take();

  WireWriter kdf_options;
  if (encrypt) {
    std::array<std::uint8_t, kAesKeySize + kAesBlockSize> derived{};
    const bool derived_ok = bcrypt_pbkdf(*passphrase, salt, rounds, derived);
    Result<void> sealed = derived_ok
                              ? aes256_ctr(secret, derived.data(), derived.data() + kAesKeySize)
                              : Result<void>(encrypt_error("bcrypt_pbkdf failed"));
    secure_wipe(derived.data(), derived.size());
    if (!sealed.ok()) {
      secure_wipe(secret);
      return std::move(sealed).error();
    }
    kdf_options.string(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()))
        .u32(rounds);
  }

  WireWriter file;
  file.raw(kMagic)
      .string(encrypt ? "aes256-ctr" : "none")
      .string(encrypt ? "bcrypt" : "none")
      .string(kdf_options.data())
      .u32(1)
      .string(key.public_blob)
      .string(secret);
  secure_wipe(secret);
  std::string text = armour(file.data());
  file.wipe();
  return text;
}

std::string public_key_line(const OpenSshKeyMaterial& key) {
  return fmt::format("{} {} {}", key.key_type, base64_encode(key.public_blob), key.comment);
}

std::optional<OpenSshKeyHeader> read_openssh_key_header(std::string_view text) {
  const auto begin = text.find(kOpenSshBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto body_start = begin + kOpenSshBegin.size();
  const auto end = text.find(kOpenSshEnd, body_start);
  if (end == std::string_view::npos) return std::nullopt;
  auto blob = base64_decode(text.substr(body_start, end - body_start));
  if (!blob) return std::nullopt;
  // The blob holds the private section too, in clear for an unencrypted key.
  struct Wipe {
    std::string& s;
    ~Wipe() { secure_wipe(s); }
  } wipe{*blob};

  WireReader r(*blob);
  auto magic = r.bytes(kMagic.size());
  if (!magic || *magic != kMagic) return std::nullopt;
  OpenSshKeyHeader h;
  auto cipher = r.string();
  auto kdf = r.string();
  auto options = r.string();
  auto count = r.u32();
  if (!count) return std::nullopt;
  h.cipher = std::string(*cipher);
  h.kdf = std::string(*kdf);
  h.key_count = *count;
  if (!options->empty()) {
    WireReader o(*options);
    auto salt = o.string();
    auto kdf_rounds = o.u32();
    if (!kdf_rounds) return std::nullopt;
    h.salt_size = salt->size();
    h.kdf_rounds = *kdf_rounds;
  }
  if (h.key_count > 0) {
    auto pub = r.string();
    if (!pub) return std::nullopt;
    h.public_blob = std::string(*pub);
  }
  return h;
}

}  // namespace vorn
