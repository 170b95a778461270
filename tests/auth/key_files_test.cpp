#include "engine/keys/key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "auth/tool.hpp"
#include "engine/keys/ssh_wire.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

const std::string kPass = "correct horse";

// The wire blob of the key in an OpenSSH public key line.
std::string blob_of_line(const std::string& line) {
  auto parsed = parse_public_key_line(line);
  EXPECT_TRUE(parsed.ok()) << line;
  return parsed.ok() ? parsed->blob : std::string();
}

struct Fixture {
  std::string name;
  bool encrypted;
  // Shell command that writes "k" (the key) in the current folder; $P is the
  // passphrase file, $PASS the passphrase.
  std::string make;
  // Shell command that prints the key's OpenSSH public line.
  std::string public_line;
};

// Key files as OpenSSH, OpenSSL and PuTTY write them.
const Fixture kFixtures[] = {
    {"openssh ed25519 plain", false, "ssh-keygen -q -t ed25519 -N '' -f k", "cat k.pub"},
    {"openssh ecdsa encrypted", true, "ssh-keygen -q -t ecdsa -N \"$PASS\" -f k", "cat k.pub"},
    {"openssh rsa encrypted", true, "ssh-keygen -q -t rsa -b 2048 -N \"$PASS\" -f k", "cat k.pub"},
    {"pem rsa plain", false, "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f k", "cat k.pub"},
    {"pem rsa encrypted", true, "ssh-keygen -q -t rsa -b 2048 -m PEM -N \"$PASS\" -f k",
     "cat k.pub"},
    {"pem ecdsa plain", false, "ssh-keygen -q -t ecdsa -m PEM -N '' -f k", "cat k.pub"},
    {"pkcs8 rsa plain", false,
     "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f r && openssl pkcs8 -topk8 -nocrypt -in r -out k"
     " && cp r.pub k.pub",
     "cat k.pub"},
    {"pkcs8 ecdsa encrypted", true,
     "ssh-keygen -q -t ecdsa -m PEM -N '' -f r && openssl pkcs8 -topk8 -v2 aes-256-cbc -in r -out k"
     " -passout pass:\"$PASS\" && cp r.pub k.pub",
     "cat k.pub"},
    {"ppk2 ed25519 plain", false,
     "puttygen -q -t ed25519 --ppk-param version=2 -o k --new-passphrase /dev/null",
     "puttygen k -L"},
    {"ppk2 rsa encrypted", true,
     "puttygen -q -t rsa -b 2048 --ppk-param version=2 -o k --new-passphrase \"$P\"",
     "puttygen k -L --old-passphrase \"$P\""},
    {"ppk3 ecdsa plain", false, "puttygen -q -t ecdsa -b 256 -o k --new-passphrase /dev/null",
     "puttygen k -L"},
    // Passes and parallelism are given: puttygen otherwise times its passes, and
    // what it writes then depends on how busy the machine is.
    {"ppk3 ed25519 argon2id", true,
     "puttygen -q -t ed25519 --ppk-param passes=8,parallelism=1 -o k --new-passphrase \"$P\"",
     "puttygen k -L --old-passphrase \"$P\""},
    {"ppk3 ecdsa384 argon2i 1 pass", true,
     "puttygen -q -t ecdsa -b 384 --ppk-param kdf=argon2i,passes=1,parallelism=1 -o k"
     " --new-passphrase \"$P\"",
     "puttygen k -L --old-passphrase \"$P\""},
    {"ppk3 ed25519 argon2d 1 pass", true,
     "puttygen -q -t ed25519 --ppk-param kdf=argon2d,passes=1,parallelism=1 -o k"
     " --new-passphrase \"$P\"",
     "puttygen k -L --old-passphrase \"$P\""},
    {"ppk3 rsa argon2id parallelism 2", true,
     "puttygen -q -t rsa -b 2048 --ppk-param passes=4,parallelism=2 -o k --new-passphrase \"$P\"",
     "puttygen k -L --old-passphrase \"$P\""},
};

test::ProgramRun in_dir(const test::TempDir& dir, const std::string& cmd) {
  return test::run_in(dir.path(), "P=pass && PASS=" + test::sh_quote(kPass) + " && " + cmd);
}

TEST(KeyFiles, LoadsEveryFormatOfTheReferenceTools) {
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.name);
    test::TempDir dir;
    test::write_file(dir / "pass", kPass);
    auto made = in_dir(dir, f.make);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto pub = in_dir(dir, f.public_line);
    ASSERT_EQ(pub.exit_code, 0) << pub.err;
    const std::string want = blob_of_line(pub.out);
    const auto key = dir / "k";

    EXPECT_EQ(key_file_is_encrypted(key), f.encrypted);
    auto with_pass = load_private_key_file(key, kPass);
    ASSERT_TRUE(with_pass.ok()) << with_pass.error().text;
    EXPECT_EQ(public_blob(*with_pass), want);

    auto without = load_private_key_file(key, std::nullopt);
    if (f.encrypted) {
      ASSERT_FALSE(without.ok());
      EXPECT_EQ(without.error().text, "the key is encrypted and no passphrase was given");
      auto wrong = load_private_key_file(key, "not it");
      ASSERT_FALSE(wrong.ok());
      EXPECT_NE(wrong.error().text.find("wrong passphrase"), std::string::npos)
          << wrong.error().text;
    } else {
      ASSERT_TRUE(without.ok()) << without.error().text;
      EXPECT_EQ(public_blob(*without), want);
    }
  }
}

// The old test looked for words that only appear Base64
// encoded in OpenSSH and PPK files ("bcrypt", "aes256-ctr"), so encrypted
// default keys were reported unreadable; plain keys whose comment held such a
// word looked encrypted.
TEST(KeyFiles, EncryptionIsReadFromTheDecodedHeader) {
  test::TempDir dir;
  test::write_file(dir / "pass", kPass);
  ASSERT_EQ(in_dir(dir, "ssh-keygen -q -t ed25519 -N \"$PASS\" -f enc").exit_code, 0);
  ASSERT_EQ(in_dir(dir, "ssh-keygen -q -t ed25519 -N '' -C 'bcrypt aes256-ctr ENCRYPTED' -f plain")
                .exit_code,
            0);
  ASSERT_EQ(in_dir(dir, "puttygen -q -t ed25519 -o enc.ppk --new-passphrase \"$P\"").exit_code, 0);
  ASSERT_EQ(in_dir(dir,
                   "puttygen -q -t ed25519 -C 'ENCRYPTED bcrypt' -o plain.ppk "
                   "--new-passphrase /dev/null")
                .exit_code,
            0);
  test::write_file(dir / "garbage", "ENCRYPTED bcrypt aes256-ctr\n");

  EXPECT_TRUE(key_file_is_encrypted(dir / "enc"));
  EXPECT_FALSE(key_file_is_encrypted(dir / "plain"));
  EXPECT_TRUE(key_file_is_encrypted(dir / "enc.ppk"));
  EXPECT_FALSE(key_file_is_encrypted(dir / "plain.ppk"));
  EXPECT_FALSE(key_file_is_encrypted(dir / "garbage"));
  EXPECT_FALSE(key_file_is_encrypted(dir / "missing"));
}

TEST(KeyFiles, LoadErrors) {
  test::TempDir dir;
  test::write_file(dir / "text", "hello\n");
  test::write_file(dir / "latin1", "\xe9t\xe9\n");
  test::write_file(dir / "cut",
                   "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n"
                   "-----END OPENSSH PRIVATE KEY-----\n");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  test::write_file(dir / "huge", std::string((1 << 20) + 1, 'A'));
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"missing", "No such file or directory (os error 2)"},
      {"folder", "a folder, not a regular file"},
      {"fifo", "a FIFO, not a regular file"},
      {"text", "unrecognized private key format"},
      {"latin1", "the file is not UTF-8 text"},
      {"cut", "invalid OpenSSH private key (its header does not decode)"},
      {"huge", "the file is too large for a key file"},
  };
  for (const auto& c : cases) {
    auto r = load_private_key_file(dir / c.file, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().text, c.error) << c.file;
  }
}

// A FIFO where a key file is expected (~/.ssh/id_rsa, a host's key, a file
// of the keys folder) has no writer: reading it must not wait for one, or
// the thread that authenticates or lists keys would hang for good.
TEST(KeyFiles, FifoIsReadWithoutWaiting) {
  test::TempDir dir;
  const auto fifo = dir / "id_rsa";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<const char*, std::function<bool()>> readers[] = {
      {"load", [&] { return load_private_key_file(fifo, std::nullopt).ok(); }},
      {"encrypted", [&] { return key_file_is_encrypted(fifo); }},
      {"sniff", [&] { return looks_like_private_key(fifo); }},
  };
  for (const auto& [name, read] : readers) {
    auto reading = std::async(std::launch::async, read);
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
      ADD_FAILURE() << name << " waited for a writer";
    }
    EXPECT_FALSE(reading.get()) << name;
  }
}

TEST(KeyFiles, LooksLikePrivateKeyReadsTheFirst64Bytes) {
  test::TempDir dir;
  test::write_file(dir / "openssh", "-----BEGIN OPENSSH PRIVATE KEY-----\nxx\n");
  test::write_file(dir / "pem", "-----BEGIN RSA PRIVATE KEY-----\n");
  test::write_file(dir / "late", std::string(60, 'x') + "PRIVATE KEY");
  test::write_file(dir / "pub", "ssh-ed25519 AAAA comment\n");
  test::write_file(dir / "config", "Host *\n  IdentityFile ~/.ssh/id\n");
  EXPECT_TRUE(looks_like_private_key(dir / "openssh"));
  EXPECT_TRUE(looks_like_private_key(dir / "pem"));
  EXPECT_FALSE(looks_like_private_key(dir / "late"));
  EXPECT_FALSE(looks_like_private_key(dir / "pub"));
  EXPECT_FALSE(looks_like_private_key(dir / "config"));
  EXPECT_FALSE(looks_like_private_key(dir / "missing"));
}

TEST(KeyFiles, FindCertificate) {
  test::TempDir dir;
  ASSERT_EQ(in_dir(dir,
                   "ssh-keygen -q -t ed25519 -N '' -f ca && ssh-keygen -q -t ed25519 -N '' -f k"
                   " && ssh-keygen -q -s ca -I id -n vorntest k.pub"
                   " && ssh-keygen -q -t ed25519 -N '' -f plainkey"
                   " && cp plainkey.pub plainkey-cert.pub"
                   " && ssh-keygen -q -t ed25519 -N '' -f dirkey && mkdir dirkey-cert.pub"
                   " && ssh-keygen -q -t ed25519 -N '' -f linked"
                   " && ln -s k-cert.pub linked-cert.pub")
                .exit_code,
            0);
  auto cert = find_certificate(dir / "k", std::nullopt);
  ASSERT_TRUE(cert.has_value());
  EXPECT_TRUE(cert->is_certificate());
  EXPECT_EQ(cert->type_name(), "ssh-ed25519-cert-v01@openssh.com");

  // An explicit path wins over the file beside the key.
  EXPECT_TRUE(find_certificate(dir / "plainkey", dir / "k-cert.pub").has_value());
  EXPECT_FALSE(find_certificate(dir / "k", dir / "plainkey.pub").has_value());
  // A "-cert.pub" holding a plain key, a folder, a missing file: none.
  EXPECT_FALSE(find_certificate(dir / "plainkey", std::nullopt).has_value());
  EXPECT_FALSE(find_certificate(dir / "dirkey", std::nullopt).has_value());
  EXPECT_FALSE(find_certificate(dir / "nokey", std::nullopt).has_value());
  // Links are followed to the file they name.
  EXPECT_TRUE(find_certificate(dir / "linked", std::nullopt).has_value());
}

}  // namespace
}  // namespace vorn
