// Key files and agent answers come from outside: none may crash vorn's own
// decoders (the PPK reader, the OpenSSH header reader, the agent answer and
// certificate readers) or make them read out of bounds. libssh's importers
// are libssh's to fuzz.
//
// A PPK file's fields only reach the conversion to OpenSSH form behind a
// matching MAC, which random bytes never have: the input is also wrapped into
// an unencrypted version 3 file with the right MAC, so that the conversion
// (and the key library's import of what it writes) sees arbitrary fields.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/base64.hpp"
#include "engine/auth/agent_protocol.hpp"
#include "engine/keys/openssh_key_file.hpp"
#include "engine/keys/ppk.hpp"
#include "engine/keys/ssh_key.hpp"
#include "engine/keys/ssh_wire.hpp"

namespace {

// Not ssh-dss: libssh no longer reads DSA keys (and leaks a few bytes when
// it refuses one).
constexpr std::string_view kAlgorithms[] = {"ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                            "ecdsa-sha2-nistp521", "ssh-ed25519"};

std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Input: one byte choosing the algorithm, two bytes giving the length of the
// public fields, the public fields (after the algorithm name), the private
// fields.
std::string ppk3_with_mac(std::string_view in) {
  if (in.size() < 3) return {};
  const std::string_view algorithm =
      kAlgorithms[static_cast<unsigned char>(in[0]) % std::size(kAlgorithms)];
  const std::size_t pub_len =
      (static_cast<unsigned char>(in[1]) << 8 | static_cast<unsigned char>(in[2])) %
      (in.size() - 2);
  in.remove_prefix(3);
  const std::string pub = vorn::WireWriter().string(algorithm).raw(in.substr(0, pub_len)).take();
  const std::string_view priv = in.substr(pub_len);
  const std::string signed_data = vorn::WireWriter()
                                      .string(algorithm)
                                      .string("none")
                                      .string("c")
                                      .string(pub)
                                      .string(priv)
                                      .take();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  static const unsigned char kEmptyKey = 0;
  HMAC(EVP_sha256(), &kEmptyKey, 0, reinterpret_cast<const unsigned char*>(signed_data.data()),
       signed_data.size(), mac, &mac_len);
  const std::string pub64 = vorn::base64_encode(pub);
  const std::string priv64 = vorn::base64_encode(priv);
  std::string text = "PuTTY-User-Key-File-3: " + std::string(algorithm) +
                     "\nEncryption: none\nComment: c\nPublic-Lines: 1\n" + pub64 +
                     "\nPrivate-Lines: 1\n" + priv64 + "\nPrivate-MAC: " + hex(mac, mac_len) + "\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::read_ppk(text, std::nullopt);
  // Version 2 files decrypt without Argon2, so the passphrase path stays fast.
  if (text.substr(0, 22) == "PuTTY-User-Key-File-2:") (void)vorn::read_ppk(text, "pp");
  (void)vorn::read_openssh_key_header(text);
  (void)vorn::ppk_is_encrypted(text);
  (void)vorn::parse_identities_answer(text);
  (void)vorn::certified_key_blob(text);

  const std::string ppk = ppk3_with_mac(text);
  if (!ppk.empty()) {
    auto key = vorn::decode_private_key(ppk, std::nullopt);
    if (key.ok()) (void)vorn::public_blob(*key);
  }
  return 0;
}
