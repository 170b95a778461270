#include "engine/auth/auth_identities.hpp"

#include <gtest/gtest.h>

#include "auth/print_error.hpp"
#include "auth/tool.hpp"
#include "engine/keys/key_store.hpp"
#include "store/secret_store.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

class Identities : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home" / "keys");
    std::filesystem::create_directories(dir_ / "user" / ".ssh");
    home_.root = (dir_ / "home").string();
    auto s = SecretStore::open(home_, std::string("file"), MasterPassphrase{});
    ASSERT_TRUE(s.ok()) << s.error().message;
    secrets_.emplace(std::move(*s));
    host_.alias = "web1";
    host_.host = "10.0.0.5";
    host_.user = "deploy";
    auto made = test::run_in(
        dir_.path(),
        "ssh-keygen -q -t ed25519 -N '' -f plain && ssh-keygen -q -t ed25519 -N '' -f other"
        " && ssh-keygen -q -t ed25519 -N pp -f enc && ssh-keygen -q -t ed25519 -N '' -f ca"
        " && ssh-keygen -q -s ca -I i -n deploy plain.pub && mv plain-cert.pub host-cert.pub"
        " && ssh-keygen -q -s ca -I i -n deploy other.pub");
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> labels(const std::vector<LoadedIdentity>& ids) const {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.label + (id.certificate ? "+cert" : ""));
    return out;
  }
  test::TempDir dir_;
  DataHome home_;
  std::optional<SecretStore> secrets_;
  Host host_;
};

TEST_F(Identities, ConfiguredOrderLabelsAndCertificates) {
  ASSERT_TRUE(KeyStore::generate(home_, *secrets_, "managed", "ed25519").ok());
  struct Case {
    std::string name;
    std::optional<std::string> key_name, key, certificate;
    std::vector<std::string> identity_files;
    std::vector<std::string> labels;
  } cases[] = {
      {"managed key, then the host's key file, both with the host's certificate",
       "managed",
       path("plain"),
       path("host-cert.pub"),
       {},
       {"configured+cert", "configured+cert"}},
      {"the first identity file that loads takes the host's certificate",
       {},
       {},
       path("host-cert.pub"),
       {path("plain"), path("other")},
       {path("plain") + "+cert", path("other") + "+cert"}},
      {"a failing first file hands the certificate on",
       {},
       {},
       path("host-cert.pub"),
       {path("missing"), path("plain")},
       {path("plain") + "+cert"}},
      {"no explicit certificate: the one beside the file",
       {},
       {},
       {},
       {path("other"), path("plain")},
       {path("other") + "+cert", path("plain")}},
      {"the same file twice is offered twice",
       {},
       path("plain"),
       {},
       {path("plain")},
       {"configured", path("plain")}},
      {"an unloadable key file with identity files is skipped",
       {},
       path("enc"),
       {},
       {path("plain")},
       {path("plain")}},
  };
  for (const auto& c : cases) {
    Host h = host_;
    h.key_name = c.key_name;
    h.key = c.key;
    h.certificate = c.certificate;
    h.identity_files = c.identity_files;
    auto ids = load_configured_identities(home_, *secrets_, h);
    ASSERT_TRUE(ids.ok()) << c.name << ": " << ids.error().message;
    EXPECT_EQ(labels(*ids), c.labels) << c.name;
  }
}

TEST_F(Identities, HostKeyFileErrors) {
  const std::string enc = path("enc");
  const std::string hint =
      "if the key is passphrase-protected, store the passphrase with `vorn host set-password web1 "
      "--passphrase`";
  Host h = host_;
  h.key = enc;
  auto none = load_configured_identities(home_, *secrets_, h);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(
      none.error(),
      Error(ErrorCode::kAuth,
            "cannot load key " + enc + ": the key is encrypted and no passphrase was given", hint));

  // A stored passphrase opens it; a wrong one fails without the hint.
  ASSERT_TRUE(secrets_->set("host/web1/passphrase", "pp").ok());
  EXPECT_EQ(load_configured_identities(home_, *secrets_, h)->size(), 1u);
  ASSERT_TRUE(secrets_->set("host/web1/passphrase", "wrong").ok());
  auto wrong = load_configured_identities(home_, *secrets_, h);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), Error(ErrorCode::kAuth,
                                 "cannot load key " + enc +
                                     ": wrong passphrase, or key encryption aes256-ctr/bcrypt not "
                                     "supported"));

  // A host that is not saved looks up no passphrase.
  ASSERT_TRUE(secrets_->set("host/web1/passphrase", "pp").ok());
  h.unsaved = true;
  auto unsaved = load_configured_identities(home_, *secrets_, h);
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.error().hint, hint);

  // The managed key's errors come unchanged.
  Host m = host_;
  m.key_name = "absent";
  EXPECT_EQ(load_configured_identities(home_, *secrets_, m).error().message,
            "load key 'absent': No such file or directory (os error 2)");
}

TEST_F(Identities, DefaultIdentityNotes) {
  const auto ssh = dir_ / "user" / ".ssh";
  std::filesystem::copy_file(dir_ / "enc", ssh / "id_ed25519");
  std::filesystem::copy_file(dir_ / "plain", ssh / "id_rsa");
  test::write_file(ssh / "id_ecdsa", "not a key at all\n");
  AuthProgress progress;
  EXPECT_FALSE(default_identity(ssh, "id_ed25519", progress).has_value());
  EXPECT_FALSE(default_identity(ssh, "id_ecdsa", progress).has_value());
  EXPECT_FALSE(default_identity(ssh, "id_dsa", progress).has_value());
  auto rsa = default_identity(ssh, "id_rsa", progress);
  ASSERT_TRUE(rsa.has_value());
  EXPECT_EQ(rsa->label, "~/.ssh/id_rsa");
  EXPECT_EQ(progress.notes,
            (std::vector<std::string>{
                "skipped ~/.ssh/id_ed25519 (passphrase-protected: add it to ssh-agent, or `vorn "
                "host edit <alias> --key` + `host set-password <alias> --passphrase`)",
                "skipped ~/.ssh/id_ecdsa (unreadable)"}));
}

TEST_F(Identities, UntriedLocalKeys) {
  const auto ssh = dir_ / "user" / ".ssh";
  const std::string key = test::read_file(dir_ / "plain");
  for (int i = 9; i >= 0; --i) test::write_file(ssh / ("k" + std::to_string(i)), key);
  test::write_file(ssh / "k0.pub", "ssh-ed25519 AAAA\n");
  test::write_file(ssh / "config", "Host *\n");
  std::filesystem::create_directory(ssh / "dir");
  std::filesystem::create_symlink(dir_ / "plain", ssh / "linked");
  test::write_file(dir_ / "home" / "keys" / "managed", key);
  test::write_file(dir_ / "home" / "keys" / "managed.pub", "ssh-ed25519 AAAA\n");
  const std::string user_home = (dir_ / "user").string();

  auto all = list_untried_local_keys(user_home, home_, {});
  EXPECT_EQ(all, (std::vector<std::string>{"~/.ssh/k0", "~/.ssh/k1", "~/.ssh/k2", "~/.ssh/k3",
                                           "~/.ssh/k4", "~/.ssh/k5", "~/.ssh/k6", "~/.ssh/k7"}));

  // Names a tried label contains are left out ("k1" is in "publickey(~/.ssh/k1x)").
  for (int i = 2; i <= 9; ++i) std::filesystem::remove(ssh / ("k" + std::to_string(i)));
  auto some = list_untried_local_keys(user_home, home_, {"publickey(~/.ssh/k1x)"});
  EXPECT_EQ(some, (std::vector<std::string>{"~/.ssh/k0", "~/.ssh/linked", "key:managed"}));
  EXPECT_EQ(list_untried_local_keys(std::nullopt, home_, {}),
            std::vector<std::string>{"key:managed"});
}

}  // namespace
}  // namespace vorn
