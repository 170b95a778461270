#include "engine/keys/ppk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "auth/tool.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

// The converted key must really be the same private key: OpenSSH signs with
// the conversion and checks the signature against puttygen's public key.
TEST(Ppk, ConvertedKeysSignForTheirPublicKey) {
  struct Case {
    std::string name;
    std::string make;  // puttygen arguments after -q
  } cases[] = {
      {"v2 ed25519 plain", "-t ed25519 --ppk-param version=2 --new-passphrase /dev/null"},
      {"v2 ecdsa encrypted", "-t ecdsa -b 256 --ppk-param version=2 --new-passphrase pass"},
      {"v2 rsa encrypted", "-t rsa -b 2048 --ppk-param version=2 --new-passphrase pass"},
      {"v3 ed25519 encrypted", "-t ed25519 --new-passphrase pass"},
      {"v3 ecdsa521 plain", "-t ecdsa -b 521 --new-passphrase /dev/null"},
      {"v3 rsa argon2i", "-t rsa -b 2048 --ppk-param kdf=argon2i,passes=3 --new-passphrase pass"},
      {"v3 ed25519 argon2i 1 pass",
       "-t ed25519 --ppk-param kdf=argon2i,passes=1,parallelism=1 --new-passphrase pass"},
      {"v3 ed25519 argon2d 1 pass",
       "-t ed25519 --ppk-param kdf=argon2d,passes=1,parallelism=1 --new-passphrase pass"},
      {"v3 ecdsa argon2id parallelism 2",
       "-t ecdsa -b 256 --ppk-param kdf=argon2id,passes=2,parallelism=2 --new-passphrase pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "pass", "s3cret");
    test::write_file(dir / "data", "signed by the converted key\n");
    auto made = test::run_in(dir.path(), "puttygen -q " + c.make + " -C 'my comment' -o k.ppk");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto pub = test::run_in(dir.path(), "puttygen k.ppk -L --old-passphrase pass > k.pub");
    ASSERT_EQ(pub.exit_code, 0) << pub.err;

    auto key = read_ppk(test::read_file(dir / "k.ppk"), "s3cret");
    ASSERT_TRUE(key.ok()) << key.error().text;
    EXPECT_EQ(key->comment, "my comment");
    auto text = encode_openssh_private_key(*key, std::nullopt);
    ASSERT_TRUE(text.ok());
    test::write_owner_only(dir / "k", *text);

    auto signed_ = test::run_in(dir.path(), "ssh-keygen -q -Y sign -f k -n file data");
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    auto check = test::run_in(dir.path(),
                              "ssh-keygen -Y check-novalidate -n file -f k.pub -s data.sig < data");
    EXPECT_EQ(check.exit_code, 0) << check.err;
  }
}

// The key file with one header line's value replaced.
std::string header(const std::string& text, const std::string& name, const std::string& value) {
  const std::size_t at = text.find(name + ": ");
  if (at == std::string::npos) return text;
  const std::size_t start = at + name.size() + 2;
  return text.substr(0, start) + value + text.substr(text.find('\n', start));
}

TEST(Ppk, Refusals) {
  test::TempDir dir;
  test::write_file(dir / "pass", "s3cret");
  ASSERT_EQ(test::run_in(dir.path(),
                         "puttygen -q -t ed25519 --ppk-param passes=8,parallelism=1"
                         " --new-passphrase pass -o v3.ppk"
                         " && puttygen -q -t ed25519 --ppk-param version=2 --new-passphrase pass"
                         " -o v2.ppk"
                         " && puttygen -q -t ed25519 --new-passphrase /dev/null -o plain.ppk"
                         " && puttygen -q -t ed448 --new-passphrase /dev/null -o ed448.ppk")
                .exit_code,
            0);
  const std::string v3 = test::read_file(dir / "v3.ppk");
  const std::string plain = test::read_file(dir / "plain.ppk");

  // A changed public key or comment breaks the MAC.
  std::string tampered = plain;
  tampered.replace(tampered.find("Comment: ") + 9, 1, "X");

  std::string v1 = plain;
  v1.replace(0, std::string("PuTTY-User-Key-File-3").size(), "PuTTY-User-Key-File-1");

  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> passphrase;
    std::string error;
  } cases[] = {
      {"no passphrase", v3, std::nullopt, "the key is encrypted and no passphrase was given"},
      {"wrong passphrase v3", v3, "nope", "wrong passphrase (the PuTTY key's MAC does not match)"},
      {"wrong passphrase v2", test::read_file(dir / "v2.ppk"), "nope",
       "wrong passphrase (the PuTTY key's MAC does not match)"},
      {"tampered", tampered, std::nullopt, "corrupt PuTTY key file (its MAC does not match)"},
      {"unknown derivation", header(v3, "Key-Derivation", "Argon2x"), "s3cret",
       "unsupported PuTTY key derivation Argon2x"},
      // Costs a key file may claim are bounded: it is outside input.
      {"parallelism 0", header(v3, "Argon2-Parallelism", "0"), "s3cret",
       "refused Argon2 parameters (memory 8192 KiB, passes 8, parallelism 0)"},
      {"parallelism 64", header(v3, "Argon2-Parallelism", "64"), "s3cret",
       "refused Argon2 parameters (memory 8192 KiB, passes 8, parallelism 64)"},
      {"memory 2 GiB", header(v3, "Argon2-Memory", "2097152"), "s3cret",
       "refused Argon2 parameters (memory 2097152 KiB, passes 8, parallelism 1)"},
      {"too much work", header(v3, "Argon2-Passes", "4096"), "s3cret",
       "refused Argon2 parameters (memory 8192 KiB, passes 4096, parallelism 1)"},
      {"short salt", header(v3, "Argon2-Salt", "0011223344"), "s3cret",
       "unsupported Argon2 parameters (salt of 5 bytes)"},
      {"version 1", v1, std::nullopt, "unsupported PuTTY key file version 1"},
      {"ed448", test::read_file(dir / "ed448.ppk"), std::nullopt,
       "unsupported PuTTY key type ssh-ed448"},
      {"truncated", plain.substr(0, plain.find("Private-Lines")), std::nullopt,
       "malformed PuTTY key file (private key)"},
  };
  for (const auto& c : cases) {
    auto r = read_ppk(c.text, c.passphrase);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  // The plain key ignores a passphrase; CR LF line ends are read too.
  std::string crlf;
  for (char ch : plain) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_TRUE(read_ppk(crlf, "unused").ok());
  EXPECT_EQ(ppk_is_encrypted(v3), true);
  EXPECT_EQ(ppk_is_encrypted(plain), false);
  EXPECT_EQ(ppk_is_encrypted("-----BEGIN OPENSSH PRIVATE KEY-----"), std::nullopt);
}

}  // namespace
}  // namespace vorn
