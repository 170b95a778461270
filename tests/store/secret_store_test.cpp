#include "store/secret_store.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "keyring_daemon.hpp"
#include "store/keyring.hpp"
#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using Names = std::vector<std::string>;
using test::inode;
using test::read_file;
using test::TempDir;
using test::write_file;

// Points the session bus at nothing, as on a server or in CI without a desktop.
void no_session_bus() {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorn-test-bus", 1);
}

class SecretIndex : public ::testing::Test {
 protected:
  SecretStore file_store() const {
    return *SecretStore::open(DataHome{dir_.str()}, std::string("file"), {});
  }
  std::string index() const { return (dir_ / "secrets.index.json").string(); }
  TempDir dir_;
};

TEST_F(SecretIndex, NamesAreKeptSortedBesideTheSecrets) {
  const SecretStore s = file_store();
  ASSERT_TRUE(s.set("user/a", "1").ok());
  EXPECT_EQ(read_file(index()), "[\n  \"user/a\"\n]");
  for (const char* n : {"b", "a", "c"}) ASSERT_TRUE(s.set(n, "x").ok());
  EXPECT_EQ(*s.names(), (Names{"a", "b", "c", "user/a"}));
  ASSERT_TRUE(s.set("a", "again").ok());
  EXPECT_EQ(*s.names(), (Names{"a", "b", "c", "user/a"}));
  EXPECT_EQ(read_file(index()), "[\n  \"a\",\n  \"b\",\n  \"c\",\n  \"user/a\"\n]");

  const ino_t before = inode((dir_ / "secrets.enc").string());
  EXPECT_EQ(s.remove("b").value_or(false), true);
  EXPECT_NE(inode((dir_ / "secrets.enc").string()), before);
  const ino_t rewritten = inode((dir_ / "secrets.enc").string());
  EXPECT_EQ(s.remove("never").value_or(true), false);
  EXPECT_NE(inode((dir_ / "secrets.enc").string()), rewritten);  // written in every case
  EXPECT_EQ(*s.names(), (Names{"a", "c", "user/a"}));
  ASSERT_TRUE(s.remove("a").ok());
  ASSERT_TRUE(s.remove("c").ok());
  ASSERT_TRUE(s.remove("user/a").ok());
  EXPECT_EQ(read_file(index()), "[]");
}

TEST_F(SecretIndex, UnusableIndexReadsAsEmptyAndIsRewritten) {
  const SecretStore s = file_store();
  for (const char* text : {"", "{}", "[\"a\", 1]", "[\"a\"] x", "\"a\""}) {
    write_file(index(), text);
    EXPECT_TRUE(s.names()->empty()) << text;
  }
  ASSERT_TRUE(s.set("n", "v").ok());
  EXPECT_EQ(*s.names(), Names{"n"});
  write_file(index(), "[\"z\", \"a\", \"z\"]");
  EXPECT_EQ(*s.names(), (Names{"z", "a", "z"}));  // file order, duplicates kept
  ASSERT_TRUE(s.remove("z").ok());
  EXPECT_EQ(*s.names(), Names{"a"});
  std::filesystem::remove(index());
  std::filesystem::create_symlink("secrets.index.json", index());
  EXPECT_EQ(s.names().error().code, ErrorCode::kIo);
}

TEST_F(SecretIndex, HostSecretsAreRemovedTogether) {
  const SecretStore s = file_store();
  ASSERT_TRUE(s.set("host/web/sudo", "pw").ok());
  ASSERT_TRUE(s.set("host/db/password", "pw").ok());
  s.delete_host_secrets("web");
  EXPECT_EQ(*s.names(), Names{"host/db/password"});
  EXPECT_EQ(*s.file_read(), (SecretMap{{"host/db/password", "pw"}}));
}

TEST_F(SecretIndex, BackendChoice) {
  for (const char* bad : {"FILE", "Keyring", " file", ""}) {
    auto s = SecretStore::open(DataHome{dir_.str()}, std::string(bad), {});
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error(), Error::usage(fmt::format(
                             "unknown VORN_SECRET_BACKEND '{}' (use keyring|file)", bad)));
  }
  auto s = SecretStore::open(DataHome{dir_.str()}, std::string("keyring"), {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->backend(), SecretBackend::kKeyring);
  const std::string id = read_file(dir_ / "instance.id");
  EXPECT_EQ(s->service(), "vorn-" + id);
  EXPECT_EQ(id.size(), 12u);

  // Unset and no Secret Service answering: the encrypted file keeps working.
  no_session_bus();
  unsetenv("VORN_SECRET_BACKEND");
  s = SecretStore::open(DataHome{dir_.str()});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->backend(), SecretBackend::kFile);
  EXPECT_EQ(secret_backend_name(s->backend()), "file");
  ASSERT_TRUE(s->set("user/x", "1").ok());
  EXPECT_EQ(s->get("user/x")->value_or(""), "1");
}

TEST_F(SecretIndex, KeyringFailuresAreReportedAndLeaveTheIndexAlone) {
  no_session_bus();
  const SecretStore s = *SecretStore::open(DataHome{dir_.str()}, std::string("keyring"), {});
  auto set = s.set("user/a", "v");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().code, ErrorCode::kSecret);
  EXPECT_TRUE(set.error().message.starts_with("keyring write failed: ")) << set.error().message;
  EXPECT_EQ(set.error().hint, "set VORN_SECRET_BACKEND=file to use the encrypted file backend");
  EXPECT_FALSE(std::filesystem::exists(index()));
  auto get = s.get("user/a");
  ASSERT_FALSE(get.ok());
  EXPECT_TRUE(get.error().message.starts_with("keyring read failed: "));
  auto del = s.remove("user/a");
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(del.error().message.starts_with("keyring delete failed: "));
  s.delete_host_secrets("web");  // swallows every failure
  auto bad = s.get(std::string("bad \xff name"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error(ErrorCode::kSecret, "keyring: the secret name is not valid text"));
}

// Against a real Secret Service: gnome-keyring-daemon on a private bus, one
// per test process (a process keeps the session bus it first connected to).
class Keyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new test::KeyringDaemon();
    if (!daemon_->start(why_)) started_ = false;
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!started_) {
      if (std::getenv("CI") != nullptr) FAIL() << "keyring daemon: " << why_;
      GTEST_SKIP() << "keyring daemon: " << why_;
    }
  }
  SecretStore store(const TempDir& home) const {
    unsetenv("VORN_SECRET_BACKEND");
    auto s = SecretStore::open(DataHome{home.str()});
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  static inline test::KeyringDaemon* daemon_ = nullptr;
  static inline bool started_ = true;
  static inline std::string why_;
  TempDir home_;
};

TEST_F(Keyring, UnsetBackendUsesTheKeyringAndRoundTrips) {
  const SecretStore s = store(home_);
  ASSERT_EQ(s.backend(), SecretBackend::kKeyring);
  EXPECT_FALSE(s.get("user/a")->has_value());
  ASSERT_TRUE(s.set("user/a", "first").ok());
  ASSERT_TRUE(s.set("user/a", "second \xe2\x9c\x93 with\nline").ok());
  EXPECT_EQ(s.get("user/a")->value_or(""), "second \xe2\x9c\x93 with\nline");
  ASSERT_TRUE(s.set("host/web/password", "pw").ok());
  EXPECT_EQ(*s.names(), (Names{"host/web/password", "user/a"}));
  // Nothing of it lands in a file of the home.
  EXPECT_FALSE(std::filesystem::exists(home_ / "secrets.enc"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "master.key"));

  EXPECT_EQ(s.remove("user/a").value_or(false), true);
  EXPECT_EQ(s.remove("user/a").value_or(true), false);
  EXPECT_FALSE(s.get("user/a")->has_value());
  s.delete_host_secrets("web");
  EXPECT_FALSE(s.get("host/web/password")->has_value());
  EXPECT_TRUE(s.names()->empty());
}

TEST_F(Keyring, HomesDoNotSeeEachOthersSecrets) {
  TempDir other_home;
  const SecretStore a = store(home_);
  const SecretStore b = store(other_home);
  ASSERT_NE(a.service(), b.service());
  ASSERT_TRUE(a.set("user/same", "from a").ok());
  ASSERT_TRUE(b.set("user/same", "from b").ok());
  EXPECT_EQ(a.get("user/same")->value_or(""), "from a");
  EXPECT_EQ(b.get("user/same")->value_or(""), "from b");
  ASSERT_TRUE(b.remove("user/same").ok());
  EXPECT_EQ(a.get("user/same")->value_or(""), "from a");
}

TEST_F(Keyring, BackendsDoNotShareSecretsButShareTheIndex) {
  const SecretStore k = store(home_);
  const SecretStore f = *SecretStore::open(DataHome{home_.str()}, std::string("file"), {});
  ASSERT_TRUE(k.set("user/k", "1").ok());
  ASSERT_TRUE(f.set("user/f", "2").ok());
  EXPECT_FALSE(f.get("user/k")->has_value());
  EXPECT_FALSE(k.get("user/f")->has_value());
  EXPECT_EQ(*k.names(), (Names{"user/f", "user/k"}));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A Secret Service that owns its name but never answers must not stall callers.
// Runs in a fresh process: a process keeps the session bus it first used.
TEST(KeyringTimeLimit, SilentServiceFailsWithinTheLimit) {
  if (std::getenv("VORN_TEST_FRESH_PROCESS") == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const int status =
        std::system(fmt::format("VORN_TEST_FRESH_PROCESS=1 '{}' "
                                "--gtest_filter=KeyringTimeLimit.SilentServiceFailsWithinTheLimit",
                                self)
                        .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return;
  }
  test::SilentSecretService silent;
  std::string why;
  if (!silent.start(why)) {
    if (std::getenv("CI") != nullptr) FAIL() << "silent service: " << why;
    GTEST_SKIP() << "silent service: " << why;
  }
  TempDir home;
  unsetenv("VORN_SECRET_BACKEND");
  auto start = std::chrono::steady_clock::now();
  auto chosen = SecretStore::open(DataHome{home.str()});
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->backend(), SecretBackend::kFile);  // no answer: the file keeps working
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            keyring::kCallLimit + std::chrono::seconds(3));

  const SecretStore k = *SecretStore::open(DataHome{home.str()}, std::string("keyring"), {});
  start = std::chrono::steady_clock::now();
  auto set = k.set("user/a", "v");
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            keyring::kCallLimit + std::chrono::seconds(3));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message,
            "keyring write failed: no answer from the Secret Service within 5s");
  EXPECT_FALSE(std::filesystem::exists(home / "secrets.index.json"));
}

}  // namespace
}  // namespace vorn
