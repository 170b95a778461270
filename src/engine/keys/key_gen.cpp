#include "engine/keys/key_gen.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/secure_memory.hpp"
#include "engine/keys/openssl_error.hpp"
#include "engine/keys/ssh_wire.hpp"

namespace vorn {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

constexpr std::size_t kEd25519Size = 32;
constexpr std::size_t kRsaBits = 4096;

Error keygen_error() { return Error::internal(fmt::format("keygen: {}", openssl_error_text())); }

// A big number's magnitude, big-endian; wiped by the caller when secret.
std::optional<std::string> bn_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::nullopt;
  BnPtr bn(raw, BN_clear_free);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<OpenSshKeyMaterial> ed25519(std::string_view comment) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return keygen_error();
  std::string seed(kEd25519Size, '\0');
  std::string pub(kEd25519Size, '\0');
  std::size_t seed_len = seed.size();
  std::size_t pub_len = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                   &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &pub_len) != 1) {
    secure_wipe(seed);
    return keygen_error();
  }
  OpenSshKeyMaterial m;
  m.key_type = "ssh-ed25519";
  m.public_blob = WireWriter().string(m.key_type).string(pub).take();
  // OpenSSH keeps the 64-byte form: seed followed by the public key.
  std::string secret = seed + pub;
  WireWriter priv;
  priv.string(pub).string(secret);
  m.private_fields = std::move(priv).take();
  secure_wipe(seed);
  secure_wipe(secret);
  m.comment = std::string(comment);
  return m;
}

Result<OpenSshKeyMaterial> ecdsa_p256(std::string_view comment) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  if (!key) return keygen_error();
  std::size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &point_len) !=
      1) {
    return keygen_error();
  }
  std::string point(point_len, '\0');
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), point.size(),
                                      &point_len) != 1) {
    return keygen_error();
  }
  point.resize(point_len);
  auto d = bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  if (!d) return keygen_error();
  OpenSshKeyMaterial m;
  m.key_type = "ecdsa-sha2-nistp256";
  m.public_blob = WireWriter().string(m.key_type).string("nistp256").string(point).take();
  WireWriter priv;
  priv.string("nistp256").string(point).mpint_unsigned(*d);
  m.private_fields = std::move(priv).take();
  secure_wipe(*d);
  m.comment = std::string(comment);
  return m;
}

Result<OpenSshKeyMaterial> rsa4096(std::string_view comment) {
  // OpenSSL's default public exponent is 65537.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", kRsaBits), EVP_PKEY_free);
  if (!key) return keygen_error();
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,       OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,       OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                         OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
  std::vector<std::string> v;
  for (const char* name : names) {
    auto part = bn_param(key.get(), name);
    if (!part) {
      for (auto& s : v) secure_wipe(s);
      return keygen_error();
    }
    v.push_back(std::move(*part));
  }
  const auto& [n, e, d, iqmp, p, q] = std::tie(v[0], v[1], v[2], v[3], v[4], v[5]);
  OpenSshKeyMaterial m;
  m.key_type = "ssh-rsa";
  m.public_blob = WireWriter().string(m.key_type).mpint_unsigned(e).mpint_unsigned(n).take();
  // OpenSSL's first coefficient is q^-1 mod p, the "iqmp" OpenSSH stores.
  WireWriter priv;
  priv.mpint_unsigned(n)
      .mpint_unsigned(e)
      .mpint_unsigned(d)
      .mpint_unsigned(iqmp)
      .mpint_unsigned(p)
      .mpint_unsigned(q);
  m.private_fields = std::move(priv).take();
  for (auto& s : v) secure_wipe(s);
  m.comment = std::string(comment);
  return m;
}

}  // namespace

std::optional<KeyKind> key_kind_from_text(std::string_view type) {
  if (type == "ed25519") return KeyKind::kEd25519;
  if (type == "ecdsa") return KeyKind::kEcdsaP256;
  if (type == "rsa") return KeyKind::kRsa4096;
  return std::nullopt;
}

Result<OpenSshKeyMaterial> generate_key_material(KeyKind kind, std::string_view comment) {
  switch (kind) {
    case KeyKind::kEd25519:
      return ed25519(comment);
    case KeyKind::kEcdsaP256:
      return ecdsa_p256(comment);
    case KeyKind::kRsa4096:
      return rsa4096(comment);
  }
  return Error::internal("keygen: unknown key kind");
}

}  // namespace vorn
