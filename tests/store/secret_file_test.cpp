#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/file_error.hpp"
#include "store/secret_store.hpp"
#include "store_helpers.hpp"
#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

const Error kUndecryptable(ErrorCode::kSecret,
                           "cannot decrypt secrets.enc (wrong VORN_MASTER_KEY or master.key?)");
const Error kCorrupt(ErrorCode::kSecret, "secrets.enc is corrupt");

MasterPassphrase phrase(std::string value) { return {true, true, std::move(value)}; }

class SecretFile : public ::testing::Test {
 protected:
  SecretStore store(MasterPassphrase p = {}) const {
    auto s = SecretStore::open(DataHome{dir_.str()}, std::string("file"), std::move(p));
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  std::string enc() const { return (dir_ / "secrets.enc").string(); }
  std::string master() const { return (dir_ / "master.key").string(); }
  TempDir dir_;
};

TEST_F(SecretFile, FirstSecretCreatesMasterKeyAndFormB) {
  {
    test::ScopedUmask umask(0);  // files must be private from their creation, not by luck
    ASSERT_TRUE(store().set("user/a", "v").ok());
  }
  const std::string key = read_file(master());
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string plaintext = R"({"user/a":"v"})";
  EXPECT_EQ(read_file(enc()).size(), 12 + plaintext.size() + 16);
  EXPECT_EQ(test::file_mode(master()), 0600u);
  EXPECT_EQ(test::file_mode(enc()), 0600u);
  EXPECT_EQ(store().get("user/a")->value_or(""), "v");
  EXPECT_FALSE(store().get("user/b")->has_value());
}

TEST_F(SecretFile, RoundTripsAnyTextAndTheEmptyMap) {
  const SecretMap secrets = {{"a\"b", "line\nbreak"}, {"user/ü", "\x01\x7f tab\t"}, {"", ""}};
  ASSERT_TRUE(store().file_write(secrets).ok());
  EXPECT_EQ(*store().file_read(), secrets);
  ASSERT_TRUE(store().file_write({}).ok());
  EXPECT_EQ(read_file(enc()).size(), 12u + 2 + 16);
  EXPECT_TRUE(store().file_read()->empty());
  TempDir other;
  EXPECT_TRUE(SecretStore::open(DataHome{other.str()}, "file", {})->file_read()->empty());
  EXPECT_FALSE(std::filesystem::exists(other / "master.key"));  // reading nothing needs no key
}

TEST_F(SecretFile, PassphraseWritesFormAWithFreshSaltAndNonce) {
  const SecretMap secrets = {{"user/a", "v"}};
  ASSERT_TRUE(store(phrase("correct horse")).file_write(secrets).ok());
  const std::string first = read_file(enc());
  ASSERT_TRUE(store(phrase("correct horse")).file_write(secrets).ok());
  const std::string second = read_file(enc());
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(first.substr(0, 8), "VORNENC2");
  EXPECT_NE(first.substr(8, 16), second.substr(8, 16));    // salt
  EXPECT_NE(first.substr(24, 12), second.substr(24, 12));  // nonce
  EXPECT_NE(first.substr(36), second.substr(36));
  EXPECT_EQ(*store(phrase("correct horse")).file_read(), secrets);
  EXPECT_FALSE(std::filesystem::exists(master()));
  EXPECT_EQ(store(phrase("wrong")).file_read().error(), kUndecryptable);
  // Without the pass phrase the key comes from master.key (created) and fails.
  EXPECT_EQ(store().file_read().error(), kUndecryptable);
  EXPECT_TRUE(std::filesystem::exists(master()));
  // The empty pass phrase is a pass phrase.
  ASSERT_TRUE(store(phrase("")).file_write(secrets).ok());
  EXPECT_EQ(read_file(enc()).substr(0, 8), "VORNENC2");
  EXPECT_EQ(*store(phrase("")).file_read(), secrets);
}

TEST_F(SecretFile, FormBUnderMasterKeyIsNotReadWithAPassphrase) {
  ASSERT_TRUE(store().file_write({{"a", "b"}}).ok());
  EXPECT_EQ(store(phrase("x")).file_read().error(), kUndecryptable);
  // A pass phrase that is no text leaves the key to master.key, in form A.
  const MasterPassphrase not_text{true, false, ""};
  ASSERT_TRUE(store(not_text).file_write({{"a", "c"}}).ok());
  EXPECT_EQ(read_file(enc()).substr(0, 8), "VORNENC2");
  EXPECT_EQ(*store(not_text).file_read(), (SecretMap{{"a", "c"}}));
  EXPECT_EQ(*store().file_read(), (SecretMap{{"a", "c"}}));
}

TEST_F(SecretFile, ShortAndTamperedFilesAreRefused) {
  ASSERT_TRUE(store().file_write({{"a", "b"}}).ok());  // creates master.key
  struct Case {
    std::string bytes;
    Error error;
  };
  const Case cases[] = {
      {std::string(12, 'x'), kUndecryptable},
      {std::string(11, 'x'), kCorrupt},
      {"", kCorrupt},
      {"VORNENC2" + std::string(27, 'x'), kCorrupt},
      {"VORNENC2" + std::string(28, 'x'), kUndecryptable},
  };
  for (const Case& c : cases) {
    write_file(enc(), c.bytes);
    EXPECT_EQ(store().file_read().error(), c.error) << c.bytes.size();
  }
  for (const MasterPassphrase& p : {MasterPassphrase{}, phrase("pw")}) {
    ASSERT_TRUE(store(p).file_write({{"a", "b"}}).ok());
    const std::string good = read_file(enc());
    for (std::size_t i = 0; i < good.size(); ++i) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ 0x01);
      write_file(enc(), bad);
      auto r = store(p).file_read();
      ASSERT_FALSE(r.ok()) << i;
      // Flipping the magic turns form A into a form B file: still undecryptable.
      EXPECT_EQ(r.error(), kUndecryptable) << i;
      // A change must not be written over a file we cannot read.
      EXPECT_FALSE(store(p).set("c", "d").ok());
      EXPECT_EQ(read_file(enc()), bad);
    }
  }
}

TEST_F(SecretFile, MasterKeyFileForms) {
  const std::string hex(64, 'a');
  ASSERT_TRUE(store().file_write({{"k", "v"}}).ok());
  struct Case {
    std::string content;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {read_file(master()) + "\n", std::nullopt},
      {"  " + read_file(master()) + " \r\n", std::nullopt},
      {hex, std::nullopt},
      {std::string(64, 'A'), std::nullopt},
      {std::string(62, 'a'), "master.key must contain 32 bytes (hex)"},
      {"", "master.key must contain 32 bytes (hex)"},
      {std::string(63, 'a'), "master.key is corrupt"},
      {std::string(62, 'a') + "zz", "master.key is corrupt"},
  };
  for (const Case& c : cases) {
    write_file(master(), c.content);
    auto key = store().load_master_key();
    if (!c.error) {
      EXPECT_TRUE(key.ok()) << c.content;
    } else {
      ASSERT_FALSE(key.ok()) << c.content;
      EXPECT_EQ(key.error(), Error(ErrorCode::kSecret, *c.error));
    }
  }
  // Upper and lower case digits are the same key.
  write_file(master(), std::string(64, 'A'));
  ASSERT_TRUE(store().file_write({{"k", "v"}}).ok());
  write_file(master(), std::string(64, 'a'));
  EXPECT_EQ(*store().file_read(), (SecretMap{{"k", "v"}}));
  write_file(master(), std::string(64, 'b'));
  EXPECT_EQ(store().file_read().error(), kUndecryptable);
}

// Secrets are JSON text inside the file: bytes that are no UTF-8 are refused
// before anything is written, so the secrets already stored stay readable.
TEST_F(SecretFile, NamesAndValuesThatAreNoTextAreRefused) {
  ASSERT_TRUE(store().set("user/a", "v").ok());
  const std::string before = read_file(enc());
  const std::pair<std::string, std::string> cases[] = {
      {"user/b", "\xff"}, {"user/\xfe", "v"}, {"user/c", "ok \xC3"}};
  for (const auto& [name, value] : cases) {
    auto r = store().set(name, value);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), Error::from_json("a secret name or value is not valid UTF-8"));
    EXPECT_EQ(read_file(enc()), before);
    EXPECT_EQ(store().get("user/a")->value_or(""), "v");
    EXPECT_EQ(*store().names(), std::vector<std::string>{"user/a"});
  }
}

// Only "does not exist" may count as absent: anything else must not lead to a
// new master.key or an empty secrets.enc being written over the old ones.
TEST_F(SecretFile, UnreadableFilesAreErrorsAndNeverReplaced) {
  // Each names its file.
  std::filesystem::create_symlink("secrets.enc", enc());
  const Error eloop = file_error("read", enc(), ELOOP);
  EXPECT_EQ(store().file_read().error(), eloop);
  EXPECT_EQ(store().set("a", "b").error(), eloop);
  EXPECT_TRUE(std::filesystem::is_symlink(enc()));
  std::filesystem::remove(enc());
  std::filesystem::create_symlink("master.key", master());
  EXPECT_EQ(store().set("a", "b").error(), file_error("read", master(), ELOOP));
  EXPECT_TRUE(std::filesystem::is_symlink(master()));
  EXPECT_FALSE(std::filesystem::exists(enc()));
}

TEST_F(SecretFile, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kProcs = 4, kEach = 6;
  const auto failures = test::run_in_processes(kProcs, [&](int p) {
    int failed = 0;
    for (int i = 0; i < kEach; ++i) {
      if (!store().set(fmt::format("user/{}-{}", p, i), "v").ok()) ++failed;
    }
    return failed;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store().file_read()->size(), static_cast<std::size_t>(kProcs * kEach));
  EXPECT_EQ(store().names()->size(), static_cast<std::size_t>(kProcs * kEach));
}

// Run in a fresh process: the pass phrase is read once, then leaves the
// environment so that no child process inherits it, and its text is wiped.
TEST(MasterPassphrase, IsTakenOutOfTheEnvironment) {
  if (std::getenv("VORN_TEST_MASTER_CHILD") != nullptr) {
    const MasterPassphrase& p = take_master_passphrase();
    const bool gone = std::getenv("VORN_MASTER_KEY") == nullptr;
    const int child = std::system("test -z \"${VORN_MASTER_KEY+set}\"");
    // Not even the process's own environment block, which the system shows to
    // anyone who may read /proc/<pid>/environ, keeps the text.
    const bool no_trace = test::read_file("/proc/self/environ").find("s3cret") == std::string::npos;
    const bool ok = p.set && p.valid_utf8 && p.value == "s3cret" && gone && child == 0 &&
                    no_trace && &take_master_passphrase() == &p;
    std::_Exit(ok ? 0 : 1);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int status = std::system(
      fmt::format("VORN_TEST_MASTER_CHILD=1 VORN_MASTER_KEY=s3cret '{}' "
                  "--gtest_filter=MasterPassphrase.IsTakenOutOfTheEnvironment >/dev/null 2>&1",
                  self)
          .c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Encrypts a plaintext in form B under SHA-256("vorn-secrets-key-v1" + phrase),
// the way files written under a pass phrase by earlier versions look.
std::string form_b_under_phrase(const std::string& phrase, const std::string& plaintext) {
  EXPECT_GE(sodium_init(), 0);
  unsigned char key[32];
  const std::string material = "vorn-secrets-key-v1" + phrase;
  crypto_hash_sha256(key, reinterpret_cast<const unsigned char*>(material.data()), material.size());
  std::string out(12, '\0');
  randombytes_buf(out.data(), 12);
  out.resize(12 + plaintext.size() + 16);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data() + 12), &len,
      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), nullptr, 0,
      nullptr, reinterpret_cast<const unsigned char*>(out.data()), key);
  return out;
}

TEST_F(SecretFile, FormBUnderAPassphraseIsReadAndRewrittenAsFormA) {
  write_file(enc(), form_b_under_phrase("pw", R"({"a":"1","b":"x","a":"2"})"));
  EXPECT_EQ(*store(phrase("pw")).file_read(), (SecretMap{{"a", "2"}, {"b", "x"}}));
  EXPECT_FALSE(std::filesystem::exists(master()));
  ASSERT_TRUE(store(phrase("pw")).set("c", "3").ok());
  EXPECT_EQ(read_file(enc()).substr(0, 8), "VORNENC2");
  EXPECT_EQ(store(phrase("pw")).file_read()->size(), 3u);

  for (const char* bad : {R"({"a":1})", R"(["a"])", R"({"a":"1"} x)", "{"}) {
    write_file(enc(), form_b_under_phrase("pw", bad));
    auto r = store(phrase("pw")).file_read();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::kInternal) << bad;
    EXPECT_TRUE(r.error().message.starts_with("json: ")) << r.error().message;
  }
}

}  // namespace
}  // namespace vorn
