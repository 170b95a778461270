#include <fstream>

#include <gtest/gtest.h>

#include "auth/test_session.hpp"
#include "auth/tool.hpp"
#include "engine/auth/auth_steps.hpp"
#include "engine/keys/key_files.hpp"
#include "harness/relay.hpp"
#include "harness/test_sshd.hpp"

namespace vorn {
namespace {

using test::TestSshd;

SshKey load(const std::filesystem::path& p) {
  auto k = load_private_key_file(p, std::nullopt);
  EXPECT_TRUE(k.ok()) << p << ": " << (k.ok() ? "" : k.error().text);
  return k.ok() ? *k : SshKey();
}

std::optional<SshKey> cert(const std::filesystem::path& p) {
  auto c = find_certificate({}, p);
  EXPECT_TRUE(c.has_value()) << p;
  return c;
}

struct Attempt {
  Result<std::optional<std::string>> result = Error();
  AuthProgress progress;
};

Attempt attempt(TestSshd& sshd, const SshKey& key, std::optional<SshKey> certificate,
                const std::string& label, const std::string& user = TestSshd::login_user()) {
  std::string why;
  auto session = test::TestSession::connect(sshd.address(), sshd.port(), user, &why);
  EXPECT_NE(session, nullptr) << why;
  Attempt a;
  if (!session) return a;
  OfferBudget budget([] { return false; });
  a.result = session->run(
      publickey_auth_one(session->auth(), user, key, certificate, label, a.progress, budget));
  return a;
}

// Keys and certificates made once for the file: a CA the servers trust, a
// key signed for the test user, one expired, one for another user.
class PublicKeyAttempt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const std::string user = TestSshd::login_user();
    auto made = test::run_in(
        dir_->path(),
        "ssh-keygen -q -t ed25519 -N '' -f ca && ssh-keygen -q -t ed25519 -N '' -f user"
        " && cp user expired && cp user.pub expired.pub"
        " && ssh-keygen -q -s ca -I ok -n " +
            user +
            " user.pub"
            " && ssh-keygen -q -s ca -I old -n " +
            user +
            " -V 20200101:20200201 expired.pub"
            " && ssh-keygen -q -t ed25519 -N '' -f other && ssh-keygen -q -s ca -I o -n " +
            user +
            " other.pub"
            " && ssh-keygen -q -t rsa -b 2048 -N '' -f rsa");
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  static void TearDownTestSuite() { delete dir_; }
  static test::TempDir* dir_;
};
test::TempDir* PublicKeyAttempt::dir_ = nullptr;

TEST_F(PublicKeyAttempt, PlainKeys) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  auto ok = attempt(*sshd, load(TestSshd::client_key()), std::nullopt, "configured");
  ASSERT_TRUE(ok.result.ok()) << ok.result.error().message;
  EXPECT_EQ(*ok.result, "publickey");
  EXPECT_EQ(ok.progress.tried, std::vector<std::string>{"publickey(configured)"});

  auto file = attempt(*sshd, load(TestSshd::client_key()), std::nullopt, "keys/id one");
  EXPECT_EQ(*file.result, "publickey(keys/id one)");

  auto refused = attempt(*sshd, load(TestSshd::unauthorized_key()), std::nullopt, "~/.ssh/id_rsa");
  ASSERT_TRUE(refused.result.ok());
  EXPECT_EQ(*refused.result, std::nullopt);
  EXPECT_EQ(refused.progress.tried, std::vector<std::string>{"publickey(~/.ssh/id_rsa)"});
  EXPECT_EQ(refused.progress.remaining_methods, std::vector<MethodKind>{MethodKind::kPublicKey});
}

TEST_F(PublicKeyAttempt, Certificates) {
  test::SshdOptions o;
  o.extra_config = {"TrustedUserCAKeys " + (dir_->path() / "ca.pub").string()};
  VORN_START_SSHD(sshd, o);
  const auto d = dir_->path();

  auto accepted = attempt(*sshd, load(d / "user"), cert(d / "user-cert.pub"), "k");
  ASSERT_TRUE(accepted.result.ok()) << accepted.result.error().message;
  EXPECT_EQ(*accepted.result, "publickey-cert(k)");
  EXPECT_EQ(accepted.progress.tried, std::vector<std::string>{"publickey-cert(k)"});

  // Refused certificates fall back to the plain key, which no server lists.
  auto expired = attempt(*sshd, load(d / "expired"), cert(d / "expired-cert.pub"), "k");
  EXPECT_EQ(*expired.result, std::nullopt);
  EXPECT_EQ(expired.progress.tried,
            (std::vector<std::string>{"publickey-cert(k)", "publickey(k)"}));
  EXPECT_TRUE(expired.progress.notes.empty());

  // A certificate of another key never reaches the server.
  auto foreign = attempt(*sshd, load(TestSshd::client_key()), cert(d / "other-cert.pub"), "c");
  EXPECT_EQ(*foreign.result, "publickey(c)");
  EXPECT_EQ(foreign.progress.tried,
            (std::vector<std::string>{"publickey-cert(c)", "publickey(c)"}));
  EXPECT_EQ(
      foreign.progress.notes,
      std::vector<std::string>{"certificate for c failed: the certificate is not for this key"});
}

TEST_F(PublicKeyAttempt, CertificateRefusedWithoutPublicKeyLeft) {
  test::SshdOptions o;
  o.use_pam = false;
  o.extra_config = {"TrustedUserCAKeys " + (dir_->path() / "ca.pub").string(),
                    "Match User " + TestSshd::login_user(), "  PasswordAuthentication yes",
                    "  AuthenticationMethods password,publickey"};
  VORN_START_SSHD(sshd, o);
  const auto d = dir_->path();
  auto a = attempt(*sshd, load(d / "user"), cert(d / "user-cert.pub"), "k");
  ASSERT_TRUE(a.result.ok());
  EXPECT_EQ(*a.result, std::nullopt);
  EXPECT_EQ(a.progress.tried, std::vector<std::string>{"publickey-cert(k)"});
  EXPECT_EQ(a.progress.remaining_methods, std::vector<MethodKind>{MethodKind::kPassword});
}

// libssh chooses the RSA signature from the server's server-sig-algs.
TEST_F(PublicKeyAttempt, RsaKey) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  std::ofstream(sshd->dir() / "authorized_keys", std::ios::app)
      << test::read_file(dir_->path() / "rsa.pub");
  auto a = attempt(*sshd, load(dir_->path() / "rsa"), std::nullopt, "r");
  ASSERT_TRUE(a.result.ok()) << a.result.error().message;
  EXPECT_EQ(*a.result, "publickey(r)") << sshd->log();
}

TEST_F(PublicKeyAttempt, BrokenConnectionIsAnError) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  test::Relay relay(sshd->address(), sshd->port());
  std::string why;
  const std::string user = TestSshd::login_user();
  auto session = test::TestSession::connect(relay.address(), relay.port(), user, &why);
  ASSERT_NE(session, nullptr) << why;
  relay.cut();
  AuthProgress progress;
  OfferBudget budget([] { return false; });
  auto r = session->run(publickey_auth_one(session->auth(), user, load(TestSshd::client_key()),
                                           std::nullopt, "configured", progress, budget));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kConnect);
  EXPECT_TRUE(progress.tried.empty());
}

}  // namespace
}  // namespace vorn
