#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "auth/print_error.hpp"
#include "auth/tool.hpp"
#include "engine/keys/key_store.hpp"
#include "harness/relay.hpp"

namespace vorn {
namespace {

using test::kPasswordUser;
using test::password_user_password;
using test::TestSshd;

const std::string kNoCredentialsHint =
    "no credentials configured: store a password with `vorn host set-password web1` (ask the "
    "user for it), or configure a key with `vorn host edit web1 --key <path>`";
const std::string kRejectedHint =
    "credentials were rejected; ask the user to confirm them and update with `vorn host "
    "set-password web1`";
const std::string kUntriedDefaultKey =
    "; untried private keys here: ~/.ssh/id_ed25519 (pass one to `host add`/`host edit` as --key "
    "PATH, key:K as --key-name K)";
const std::string kPassphraseNote =
    "passphrase-protected: add it to ssh-agent, or `vorn host edit <alias> --key` + `host "
    "set-password <alias> --passphrase`";

std::string failed(const Host& h, const std::string& tried, const std::string& allows,
                   const std::string& notes = "") {
  return fmt::format("authentication failed for {}@{}:{} (tried: {}; server allows: {}{})", h.user,
                     h.host, h.port, tried, allows, notes);
}

using Sequence = test::AuthFixture;

TEST_F(Sequence, ConfiguredKeyEndsTheRun) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  Host h = host_for(*sshd);
  h.key = TestSshd::client_key().string();
  EXPECT_EQ(authenticate(h).value_or(""), "publickey");
  h.key.reset();
  h.identity_files = {TestSshd::client_key().string()};
  EXPECT_EQ(authenticate(h).value_or(""), "publickey(" + TestSshd::client_key().string() + ")");
}

TEST_F(Sequence, Certificates) {
  const auto user = make_key("certuser");
  const auto expired = make_key("expired");
  const auto plain = make_key("plain");
  const std::string login = TestSshd::login_user();
  auto signed_ = test::run_in(
      dir_.path(), "ssh-keygen -q -t ed25519 -N '' -f ca && ssh-keygen -q -s ca -I u -n " + login +
                       " -O no-pty certuser.pub && mv certuser-cert.pub certuser.certificate"
                       " && ssh-keygen -q -s ca -I e -n " +
                       login + " -V 20200101:20200201 expired.pub && cp plain.pub plain-cert.pub");
  ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
  test::SshdOptions o;
  o.extra_config = {"TrustedUserCAKeys " + (dir_ / "ca.pub").string()};
  VORN_START_SSHD(sshd, o);
  authorize(*sshd, expired);
  authorize(*sshd, plain);
  config_.use_agent = false;
  config_.use_default_keys = false;

  Host h = host_for(*sshd);
  h.key = user.string();
  h.certificate = (dir_ / "certuser.certificate").string();
  EXPECT_EQ(authenticate(h).value_or("failed"), "publickey-cert(configured)");
  // An expired certificate is refused; its key, listed by the server, is not.
  h.key = expired.string();
  h.certificate.reset();
  EXPECT_EQ(authenticate(h).value_or("failed"), "publickey");
  // A "-cert.pub" that holds a plain key is no certificate: the key goes alone.
  h.key.reset();
  h.identity_files = {plain.string()};
  EXPECT_EQ(authenticate(h).value_or("failed"), "publickey(" + plain.string() + ")");
}

// A managed key of each type that generation makes signs in: its private
// file, decrypted with the stored passphrase, matches the public line.
TEST_F(Sequence, GeneratedManagedKeysLogIn) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  config_.use_agent = false;
  config_.use_default_keys = false;
  for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
    auto made = KeyStore::generate(home_, *secrets_, "m-" + type, type);
    ASSERT_TRUE(made.ok()) << made.error().message;
    authorize(*sshd, made->path);
    Host h = host_for(*sshd);
    h.key_name = "m-" + type;
    auto r = authenticate(h);
    EXPECT_EQ(r.value_or(r.ok() ? "" : r.error().message), "publickey") << type;
  }
}

// With a key configured, the agent and the default keys run only when the
// host explicitly allows other identities.
TEST_F(Sequence, IdentitiesOnlyGate) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  test::TestAgent agent(dir_.path());
  ASSERT_TRUE(agent.add(TestSshd::client_key()));
  agent_env_.emplace("SSH_AUTH_SOCK", agent.socket().c_str());
  install_default_key(TestSshd::client_key(), "id_ed25519");
  const std::string wrong = TestSshd::unauthorized_key().string();

  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::optional<bool> identities_only;
    bool use_agent;
    std::string label;  // empty: the run fails
  } cases[] = {
      {"key configured, identities_only absent", wrong, std::nullopt, true, ""},
      {"key configured, identities_only true", wrong, true, true, ""},
      {"key configured, identities_only false", wrong, false, true, "publickey(agent)"},
      {"identities_only false, no agent", wrong, false, false, "publickey(~/.ssh/id_ed25519)"},
      {"identities_only true, no key", std::nullopt, true, true, "publickey(agent)"},
  };
  for (const auto& c : cases) {
    Host h = host_for(*sshd);
    h.key = c.key;
    h.identities_only = c.identities_only;
    config_.use_agent = c.use_agent;
    auto r = authenticate(h);
    if (c.label.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, failed(h, "publickey(configured)", "PublicKey")) << c.name;
      EXPECT_EQ(r.error().hint, kRejectedHint + kUntriedDefaultKey) << c.name;
    } else {
      EXPECT_EQ(r.value_or(r.ok() ? "" : r.error().message), c.label) << c.name;
    }
  }
}

TEST_F(Sequence, NothingToTrySendsNoRequest) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  config_.use_agent = false;
  config_.use_default_keys = false;
  Host h = host_for(*sshd);
  auto r = authenticate(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            Error(ErrorCode::kAuth, failed(h, "nothing", "unknown"), kNoCredentialsHint));
}

TEST_F(Sequence, StoredPassword) {
  struct Case {
    std::string name;
    std::string methods;  // the server's AuthenticationMethods for the user
    std::string password;
    std::string label;  // empty: fails with `message`
    std::string tried;
    std::string allows;
  } cases[] = {
      {"password accepted", "", password_user_password(), "password", "", ""},
      {"keyboard-interactive only", "keyboard-interactive", password_user_password(),
       "keyboard-interactive", "", ""},
      {"wrong password", "", "nope", "", "password, keyboard-interactive",
       "PublicKey,Password,KeyboardInteractive"},
      {"publickey only", "publickey", password_user_password(), "", "password", "PublicKey"},
  };
  config_.use_agent = false;
  config_.use_default_keys = false;
  for (const auto& c : cases) {
    VORN_START_SSHD(sshd, test::password_server(c.methods));
    Host h = host_for(*sshd, kPasswordUser);
    store_secret("host/web1/password", c.password);
    auto r = authenticate(h);
    if (!c.label.empty()) {
      EXPECT_EQ(r.value_or(r.ok() ? "" : r.error().message), c.label) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), Error(ErrorCode::kAuth, failed(h, c.tried, c.allows), kRejectedHint))
        << c.name;
  }
}

// After a refusal that lists only publickey, the stored password is not sent.
TEST_F(Sequence, NoPasswordRequestAfterPublicKeyOnlyRefusal) {
  VORN_START_SSHD(sshd, test::password_server("publickey"));
  Host h = host_for(*sshd, kPasswordUser);
  h.key = TestSshd::unauthorized_key().string();
  store_secret("host/web1/password", password_user_password());
  auto r = authenticate(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kAuth, failed(h, "publickey(configured)", "PublicKey"),
                             kRejectedHint));
}

TEST_F(Sequence, HostThatIsNotSaved) {
  VORN_START_SSHD(sshd, test::password_server());
  config_.use_agent = false;
  Host h = host_for(*sshd, kPasswordUser);
  h.unsaved = true;
  h.alias = fmt::format("{}@{}:{}", kPasswordUser, h.host, h.port);
  store_secret("host/" + h.alias + "/password", password_user_password());  // never looked up
  auto r = authenticate(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, failed(h, "nothing", "unknown"));
  EXPECT_EQ(
      r.error().hint,
      fmt::format("'{}' is not a saved host, so only keys/agent are tried; save it to store a "
                  "password: `vorn host add NAME --host {} --port {} --user {} "
                  "--ask-password`",
                  h.alias, h.host, h.port, kPasswordUser));
}

// The worked example of the failure report: a refused default key, an
// absent one, a passphrase-protected one.
TEST_F(Sequence, FailureReportWithDefaultKeys) {
  VORN_START_SSHD(sshd, test::password_server());
  config_.use_agent = false;
  install_default_key(TestSshd::unauthorized_key(), "id_ed25519");
  install_default_key(make_key("locked", "rsa", "secret"), "id_rsa");
  Host h = host_for(*sshd, kPasswordUser);
  auto r = authenticate(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error(),
      Error(ErrorCode::kAuth,
            failed(h, "publickey(~/.ssh/id_ed25519)", "PublicKey,Password,KeyboardInteractive",
                   "; skipped ~/.ssh/id_rsa (" + kPassphraseNote + ")"),
            kNoCredentialsHint +
                "; untried private keys here: ~/.ssh/id_rsa (pass one to `host add`/`host "
                "edit` as --key PATH, key:K as --key-name K)"));
}

TEST_F(Sequence, ErrorsEndTheRun) {
  VORN_START_SSHD(sshd, test::password_server());
  config_.use_agent = false;
  config_.use_default_keys = false;
  Host h = host_for(*sshd, kPasswordUser);
  store_secret("host/web1/password", password_user_password());

  // The connection breaks before the password request: CONNECT, not AUTH.
  test::Relay relay(sshd->address(), sshd->port());
  auto broken = authenticate(h, relay.address(), relay.port(), [&] { relay.cut(); });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, ErrorCode::kConnect) << broken.error().message;
  EXPECT_EQ(broken.error().message.rfind("ssh: ", 0), 0u) << broken.error().message;

  // The secret store fails when the password is looked up.
  std::filesystem::remove(dir_ / "home" / "secrets.enc");
  std::filesystem::create_directory(dir_ / "home" / "secrets.enc");
  auto store = authenticate(h);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), secrets_->get("host/web1/password").error());
}

// Six agent keys used to spend all of sshd's default
// MaxAuthTries, so the server disconnected before the stored password.
TEST_F(Sequence, AgentKeysLeaveRoomForThePassword) {
  VORN_START_SSHD(sshd, test::password_server());
  test::TestAgent agent(dir_.path());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(agent.add(make_key("wrong" + std::to_string(i))));
  agent_env_.emplace("SSH_AUTH_SOCK", agent.socket().c_str());
  Host h = host_for(*sshd, kPasswordUser);
  store_secret("host/web1/password", password_user_password());
  EXPECT_EQ(authenticate(h).value_or("failed"), "password");

  // Wrong password: four agent offers, the password, keyboard-interactive.
  store_secret("host/web1/password", "nope");
  auto r = authenticate(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            failed(h,
                   "publickey(agent), publickey(agent), publickey(agent), publickey(agent), "
                   "password, keyboard-interactive",
                   "PublicKey,Password,KeyboardInteractive",
                   "; ssh-agent holds 6 keys, only the first 4 were offered (servers disconnect "
                   "after too many); configure the right one with `--key`"));
}

// A server that gives up after fewer tries than vorn's budget: it answers
// three refusals and cuts the connection at the fourth offer; the run ends
// with the report instead of hanging.
TEST_F(Sequence, ServerWithMaxAuthTries3) {
  test::SshdOptions o;
  o.extra_config = {"MaxAuthTries 3"};
  VORN_START_SSHD(sshd, o);
  test::TestAgent agent(dir_.path());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(agent.add(make_key("wrong" + std::to_string(i))));
  agent_env_.emplace("SSH_AUTH_SOCK", agent.socket().c_str());
  Host h = host_for(*sshd);
  auto r = authenticate(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            failed(h, "publickey(agent), publickey(agent), publickey(agent), publickey(agent)",
                   "PublicKey"));
}

// A refusal that lists no method leaves nothing allowed, and shows as an
// empty list in the report.
TEST_F(Sequence, ServerThatListsNoMethod) {
  test::SshdOptions o;
  o.extra_config = {"PubkeyAuthentication no"};
  VORN_START_SSHD(sshd, o);
  Host h = host_for(*sshd);
  h.key = TestSshd::client_key().string();
  store_secret("host/web1/password", "unused");
  auto r = authenticate(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, failed(h, "publickey(configured)", ""));
}

// A partial success is a refusal that leaves the methods still needed.
TEST_F(Sequence, PartialSuccess) {
  VORN_START_SSHD(sshd, test::password_server("publickey,password"));
  Host h = host_for(*sshd, kPasswordUser);
  h.key = TestSshd::client_key().string();
  store_secret("host/web1/password", password_user_password());
  EXPECT_EQ(authenticate(h).value_or("failed"), "password");
}

}  // namespace
}  // namespace vorn
