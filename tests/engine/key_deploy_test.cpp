#include "engine/hosts/key_deploy.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/host_env.hpp"
#include "engine/keys/key_store.hpp"

namespace vorn {
namespace {

using test::HostEnv;
namespace fs = std::filesystem;

// A test server whose login gets a home folder of the test's own (so the key
// lands there, never in the test user's real home). With `reads_home_keys`,
// sshd also accepts the keys of that home's ~/.ssh/authorized_keys, as a
// normal server does; without, only the harness's client key.
class KeyDeploy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::create_directories(remote_home());
    // The login user (not root) creates ~/.ssh there.
    fs::permissions(remote_home(), fs::perms::all);
    const std::string pub = test::read_file(test::TestSshd::client_key().string() + ".pub");
    test::write_file(dir_ / "client.pub", pub);
    fs::permissions(dir_ / "client.pub", fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
    auto key = KeyStore::generate(env_.home(), env_.context().secrets, "deploy", "ed25519");
    ASSERT_TRUE(key.ok()) << key.error().message;
    key_ = *key;
  }

  test::SshdOptions server(bool reads_home_keys) const {
    test::SshdOptions o;
    o.extra_config.push_back("SetEnv HOME=" + remote_home().string());
    if (reads_home_keys) {
      o.extra_config.push_back("Match all");
      o.extra_config.push_back("AuthorizedKeysFile " + (dir_ / "client.pub").string() + " " +
                               authorized_keys().string());
    }
    return o;
  }

  fs::path remote_home() const { return dir_ / "home"; }
  fs::path authorized_keys() const { return remote_home() / ".ssh" / "authorized_keys"; }
  Result<json::Value> deploy(const std::string& host, const std::string& key = "deploy") {
    return env_.run(key_deploy(env_.context(), env_.pool(), host, key));
  }

  test::TempDir dir_;
  HostEnv env_;
  KeyInfo key_;
};

TEST_F(KeyDeploy, InstallsTheKeyProvesItWithTheKeyItselfAndSwitchesTheHost) {
  VORN_START_SSHD(sshd, server(true));
  // The agent holds another key the server accepts: the proof must not use it.
  test::TestAgent agent;
  ASSERT_TRUE(agent.add(test::TestSshd::client_key()));
  Host h = HostEnv::host_for(*sshd, "web");
  h.identities_only = false;  // the agent may be tried after the host's own keys
  h.tags = {"prod"};
  h.note = "kept";
  env_.save(h);
  ASSERT_TRUE(env_.run(env_.pool().get("web")).ok());

  auto r = deploy("web");
  ASSERT_TRUE(r.ok()) << r.error().message << " " << r.error().hint.value_or("");
  json::Object want;
  want.insert("host", json::Value("web"));
  want.insert("key", json::Value("deploy"));
  want.insert("fingerprint", json::Value(key_.fingerprint));
  want.insert("verified", json::Value(true));
  want.insert(
      "hint",
      json::Value("host now uses key 'deploy'. The stored password is still used for sudo; "
                  "only remove it (`vorn host set-password web --clear`) if sudo needs none "
                  "or a separate one is stored with --sudo"));
  EXPECT_EQ(*r, json::Value(std::move(want)));
  EXPECT_EQ(test::count_of(test::read_file(authorized_keys()), key_.public_key), 1u);

  Host switched = h;
  switched.key.reset();
  switched.key_name = "deploy";
  auto saved = env_.saved("web");
  ASSERT_TRUE(saved.has_value());
  switched.facts = saved->facts;  // the connect stamps last_ok and last_addr
  EXPECT_EQ(*saved, switched);
  EXPECT_TRUE(env_.pool().list().empty()) << "the old login's connection is dropped";

  // The next connection logs in with the key; deploying again adds no copy.
  auto conn = env_.run(env_.pool().get("web"));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ((*conn)->auth, "publickey");
  auto again = deploy("web");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(test::count_of(test::read_file(authorized_keys()), key_.public_key), 1u);
}

TEST_F(KeyDeploy, ALoginThroughTheAgentIsNoProofAndLeavesTheHostAsItWas) {
  VORN_START_SSHD(sshd, server(false));
  test::TestAgent agent;
  ASSERT_TRUE(agent.add(test::TestSshd::client_key()));
  Host h = HostEnv::host_for(*sshd, "web");
  h.identities_only = false;
  env_.save(h);

  auto r = deploy("web");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kAuth);
  EXPECT_EQ(r.error().message,
            "key 'deploy' was installed but the server did not accept it (auth used: "
            "publickey(agent))");
  EXPECT_EQ(r.error().hint, std::nullopt);
  EXPECT_EQ(test::count_of(test::read_file(authorized_keys()), key_.public_key), 1u)
      << "the key stays installed";
  auto saved = env_.saved("web");
  ASSERT_TRUE(saved.has_value());
  h.facts = saved->facts;  // the connect stamps last_ok and last_addr
  EXPECT_EQ(*saved, h);
}

TEST_F(KeyDeploy, AnUnknownKeyOrAnUnsavedHostIsRefusedBeforeAnyContact) {
  const std::string target = "vorntest@127.0.0.1:1";
  auto no_key = deploy(target, "nokey");
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(no_key.error().message, "key 'nokey' not found");
  EXPECT_EQ(no_key.error().hint, std::optional<std::string>("run `vorn key list`"));

  // Nothing listens on port 1: a connection attempt would be a CONNECT error.
  auto unsaved = deploy(target);
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.error().code, ErrorCode::kUsage);
  EXPECT_EQ(unsaved.error().message, "'" + target + "' is not a saved host");
  EXPECT_EQ(unsaved.error().hint,
            std::optional<std::string>("save it with `vorn host add` first, then deploy the key"));

  auto unknown = deploy("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown host alias 'nope'");
}

}  // namespace
}  // namespace vorn
