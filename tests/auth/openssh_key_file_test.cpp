#include "engine/keys/openssh_key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "auth/tool.hpp"
#include "core/base64.hpp"
#include "engine/keys/bcrypt_pbkdf.hpp"
#include "engine/keys/key_gen.hpp"
#include "engine/keys/ssh_key.hpp"
#include "engine/keys/ssh_wire.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Known answers of OpenBSD's bcrypt_pbkdf; key files written with it are
// checked against ssh-keygen below.
TEST(BcryptPbkdf, KnownAnswers) {
  std::uint8_t out32[32];
  ASSERT_TRUE(bcrypt_pbkdf("password", bytes("salt"), 4, out32));
  EXPECT_EQ(hex(out32), "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9");

  // Output longer than one block is spread over the blocks (stride 2 here).
  std::uint8_t out48[48];
  std::uint8_t again[48];
  ASSERT_TRUE(bcrypt_pbkdf("secret", bytes("0123456789abcdef"), 2, out48));
  ASSERT_TRUE(bcrypt_pbkdf("secret", bytes("0123456789abcdef"), 2, again));
  EXPECT_EQ(hex(out48), hex(again));
  ASSERT_TRUE(bcrypt_pbkdf("secret", bytes("0123456789abcdef"), 3, again));
  EXPECT_NE(hex(out48), hex(again));

  EXPECT_FALSE(bcrypt_pbkdf("x", bytes(""), 16, out32));
  EXPECT_FALSE(bcrypt_pbkdf("x", bytes("salt"), 0, out32));
}

// The files vorn writes must be what OpenSSH itself reads: ssh-keygen decrypts
// them with the passphrase and prints the same public key and comment.
TEST(OpenSshKeyFile, EncryptedKeysReadBySshKeygen) {
  test::TempDir dir;
  for (auto kind : {KeyKind::kEd25519, KeyKind::kEcdsaP256, KeyKind::kRsa4096}) {
    auto key = generate_key_material(kind, "vorn-deploy");
    ASSERT_TRUE(key.ok()) << key.error().message;
    const std::string pass = "Tr0ub4dor&3 with spaces";
    auto text = encode_openssh_private_key(*key, pass);
    ASSERT_TRUE(text.ok()) << text.error().message;
    const auto path = dir / ("k" + key->key_type);
    test::write_owner_only(path, *text);

    auto out = test::run_program({"ssh-keygen", "-y", "-P", pass, "-f", path.string()});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, public_key_line(*key) + "\n");
    EXPECT_NE(test::run_program({"ssh-keygen", "-y", "-P", "wrong", "-f", path.string()}).exit_code,
              0);

    // The layout OpenSSH uses: armour, 70-column Base64, LF only.
    EXPECT_EQ(text->rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(text->substr(text->size() - 34), "-----END OPENSSH PRIVATE KEY-----\n");
    EXPECT_EQ(text->find('\r'), std::string::npos);
    std::size_t start = 0;
    std::vector<std::size_t> lengths;
    for (std::size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      lengths.push_back(nl - start);
    }
    ASSERT_GE(lengths.size(), 4u);
    for (std::size_t i = 1; i + 2 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 70u);
    EXPECT_LE(lengths[lengths.size() - 2], 70u);

    auto header = read_openssh_key_header(*text);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->cipher, "aes256-ctr");
    EXPECT_EQ(header->kdf, "bcrypt");
    EXPECT_EQ(header->kdf_rounds, 16u);
    EXPECT_EQ(header->salt_size, 16u);
    EXPECT_EQ(header->key_count, 1u);
    EXPECT_EQ(header->public_blob, key->public_blob);
  }
}

TEST(OpenSshKeyFile, GeneratedKeyParameters) {
  test::TempDir dir;
  struct Case {
    KeyKind kind;
    std::string bits;
    std::string type;  // as ssh-keygen -l names it
  } cases[] = {{KeyKind::kEd25519, "256", "ED25519"},
               {KeyKind::kEcdsaP256, "256", "ECDSA"},
               {KeyKind::kRsa4096, "4096", "RSA"}};
  for (const auto& c : cases) {
    auto key = generate_key_material(c.kind, "vorn-x");
    ASSERT_TRUE(key.ok());
    const auto pub = dir / "k.pub";
    test::write_file(pub, public_key_line(*key) + "\n");
    auto out = test::run_program({"ssh-keygen", "-l", "-f", pub.string()});
    EXPECT_EQ(out.out,
              c.bits + " " + sha256_fingerprint(key->public_blob) + " vorn-x (" + c.type + ")\n");
  }
  auto ecdsa = generate_key_material(KeyKind::kEcdsaP256, "c");
  ASSERT_TRUE(ecdsa.ok());
  WireReader e(ecdsa->public_blob);
  EXPECT_EQ(e.string(), "ecdsa-sha2-nistp256");
  EXPECT_EQ(e.string(), "nistp256");
  // RSA uses the public exponent 65537.
  auto rsa = generate_key_material(KeyKind::kRsa4096, "c");
  ASSERT_TRUE(rsa.ok());
  WireReader r(rsa->public_blob);
  r.string();
  EXPECT_EQ(r.string(), std::string_view("\x01\x00\x01", 3));
}

TEST(OpenSshKeyFile, UnencryptedForm) {
  auto key = generate_key_material(KeyKind::kEd25519, "plain");
  ASSERT_TRUE(key.ok());
  auto text = encode_openssh_private_key(*key, std::nullopt);
  ASSERT_TRUE(text.ok());
  auto header = read_openssh_key_header(*text);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->cipher, "none");
  EXPECT_EQ(header->kdf, "none");
  EXPECT_EQ(header->kdf_rounds, 0u);
  auto loaded = decode_private_key(*text, std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ(loaded->type_name(), "ssh-ed25519");
  EXPECT_EQ(public_blob(*loaded), key->public_blob);
}

TEST(OpenSshKeyFile, HeaderReaderRefusesOtherText) {
  EXPECT_FALSE(read_openssh_key_header("").has_value());
  EXPECT_FALSE(read_openssh_key_header("-----BEGIN OPENSSH PRIVATE KEY-----\nnot base64!\n"
                                       "-----END OPENSSH PRIVATE KEY-----\n")
                   .has_value());
  EXPECT_FALSE(read_openssh_key_header("-----BEGIN OPENSSH PRIVATE KEY-----\n" +
                                       base64_encode("openssh-key-v2") +
                                       "\n-----END OPENSSH PRIVATE KEY-----\n")
                   .has_value());
  // A header cut short after the cipher name.
  std::string cut =
      WireWriter().raw(std::string_view("openssh-key-v1\0", 15)).string("aes256-ctr").take();
  EXPECT_FALSE(read_openssh_key_header("-----BEGIN OPENSSH PRIVATE KEY-----\n" +
                                       base64_encode(cut) + "\n-----END OPENSSH PRIVATE KEY-----\n")
                   .has_value());
}

}  // namespace
}  // namespace vorn
