/*
 * Runs `agent_auth` against a real sshd with real ssh-agents and checks which keys were offered
 * and what was recorded. A test fills an agent, which also points SSH_AUTH_SOCK at it, and then
 * calls `offer`, which connects, runs the step and returns the resulting progress. That order
 * matters: the fixture starts each test with both agent variables unset, so an offer made before
 * `fill` finds no agent.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "auth/test_session.hpp"
#include "auth/tool.hpp"
#include "engine/auth/agent_client.hpp"
#include "engine/auth/auth_steps.hpp"
#include "harness/relay.hpp"

namespace vorn {
namespace {

using test::TestSshd;

// The outcome of one run. `accepted` stays false when the connection itself failed, so a test that
// expects a refusal relies on the failure `offer` records in that case.
struct Offers {
  bool accepted = false;
  AuthProgress progress;
};

class AgentAuth : public test::AuthFixture {
 protected:
  // An agent holding `wrong` keys no server knows, then `right` ones.
  void fill(test::TestAgent& agent, int wrong, bool right = false) {
    // Key files are named w0, w1 and so on, and `make_key` reuses a file that exists, so later
    // agents in the same test hold the same wrong keys. A failed ASSERT leaves only this helper,
    // not the calling test.
    for (int i = 0; i < wrong; ++i) ASSERT_TRUE(agent.add(make_key("w" + std::to_string(i))));
    if (right) {
      ASSERT_TRUE(agent.add(TestSshd::client_key()));
    }
    agent_env_.emplace("SSH_AUTH_SOCK", agent.socket().c_str());
  }
  Offers offer(const std::string& address, std::uint16_t port, bool password_may_follow = false,
               const std::string& user = TestSshd::login_user()) {
    std::string why;
    auto session = test::TestSession::connect(address, port, user, &why);
    EXPECT_NE(session, nullptr) << why;
    Offers o;
    // The EXPECT above does not stop the function, so this return keeps the null session from
    // being used.
    if (!session) return o;
    // The budget learns through this callback whether a password may still follow; the flag is
    // captured by value.
    OfferBudget budget([password_may_follow] { return password_may_follow; });
    o.accepted = session->run(agent_auth(session->auth(), user, o.progress, budget));
    return o;
  }
  Offers offer(const TestSshd& sshd, bool password_may_follow = false) {
    return offer(sshd.address(), sshd.port(), password_may_follow);
  }
};

// One entry is expected for each key offered, so two offers give "publickey(agent)" twice.
std::vector<std::string> agent_tries(std::size_t n) {
  return std::vector<std::string>(n, "publickey(agent)");
}

// Must match the recorded note word for word. With 9 keys held and 6 offered it starts "ssh-agent
// holds 9 keys, only the first 6 were offered".
std::string too_many(std::size_t held, std::size_t offered) {
  return fmt::format(
      "ssh-agent holds {} keys, only the first {} were offered (servers disconnect after too "
      "many); configure the right one with `--key`",
      held, offered);
}

TEST_F(AgentAuth, SecondKeyAccepted) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  test::TestAgent agent(dir_.path());
  fill(agent, 1, true);
  auto o = offer(*sshd);
  EXPECT_TRUE(o.accepted);
  // The wrong key was added first and is tried first, so the accepted key is the second entry.
  EXPECT_EQ(o.progress.tried, agent_tries(2));
  EXPECT_TRUE(o.progress.notes.empty());
}

// At most six, and fewer when a stored password and keyboard-interactive
// still need the server's last tries.
TEST_F(AgentAuth, HowManyKeysAreOffered) {
  VORN_START_SSHD(keys_only, test::SshdOptions{});
  VORN_START_SSHD(with_password, test::password_server());
  struct Case {
    int held;
    bool password_may_follow;
    bool password_server;
    std::size_t offered;
  } cases[] = {
      {0, false, false, 0}, {2, false, false, 2}, {6, false, false, 6},
      {9, false, false, 6}, {9, true, false, 6},  // the server takes no password
      {9, true, true, 4},   {9, false, true, 6},  // no password stored
  };
  for (const auto& c : cases) {
    const auto& sshd = c.password_server ? *with_password : *keys_only;
    test::TestAgent agent(dir_.path(), "a" + std::to_string(c.held) + ".sock");
    fill(agent, c.held);
    // The password server's Match block covers only `kPasswordUser`, so its cases must log in as
    // that user to be offered a password.
    auto o = offer(sshd.address(), sshd.port(), c.password_may_follow,
                   c.password_server ? test::kPasswordUser : TestSshd::login_user());
    const std::string name = fmt::format("{} keys, password {}, server {}", c.held,
                                         c.password_may_follow, c.password_server);
    EXPECT_FALSE(o.accepted) << name;
    EXPECT_EQ(o.progress.tried, agent_tries(c.offered)) << name;
    std::vector<std::string> notes;
    // A note is due only when keys were left out: 9 held and 4 offered gives one, 6 held and 6
    // offered gives none.
    if (static_cast<std::size_t>(c.held) > c.offered) notes.push_back(too_many(c.held, c.offered));
    EXPECT_EQ(o.progress.notes, notes) << name;
    // The remaining methods come from the server's answer to an offer, so with no keys held they
    // stay unset.
    EXPECT_EQ(o.progress.remaining_methods.has_value(), c.held > 0) << name;
  }
}

TEST_F(AgentAuth, NoAgentRecordsNothing) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  auto o = offer(*sshd);
  EXPECT_FALSE(o.accepted);
  EXPECT_TRUE(o.progress.tried.empty());
  EXPECT_TRUE(o.progress.notes.empty());
}

// The second socket stands in for Pageant when the OpenSSH agent is absent.
TEST_F(AgentAuth, SecondAgentWhenTheFirstIsAbsent) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  test::TestAgent pageant(dir_.path());
  ASSERT_TRUE(pageant.add(TestSshd::client_key()));
  // SSH_AUTH_SOCK is still unset from the fixture's setup, which is what makes the client turn to
  // this second socket.
  pageant_env_.emplace(kPageantSocketEnv, pageant.socket().c_str());
  EXPECT_TRUE(offer(*sshd).accepted);
}

TEST_F(AgentAuth, StopsWhenPublicKeyIsNoLongerAllowed) {
  test::SshdOptions o;
  // The server demands the password before a public key, so its first refusal lists only the
  // password method. The agent holds four keys, yet just one offer is expected, and the right key
  // at the end is never reached.
  o.extra_config = {"Match User " + TestSshd::login_user(), "  PasswordAuthentication yes",
                    "  AuthenticationMethods password,publickey"};
  VORN_START_SSHD(sshd, o);
  test::TestAgent agent(dir_.path());
  fill(agent, 3, true);
  auto r = offer(*sshd);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.progress.tried, agent_tries(1));
  EXPECT_EQ(r.progress.remaining_methods, std::vector<MethodKind>{MethodKind::kPassword});
}

// An agent entry that is a certificate is offered as the key it certifies.
TEST_F(AgentAuth, CertificateEntryOfferedAsItsKey) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  const auto key = make_key("certified");
  ASSERT_EQ(test::run_in(dir_.path(),
                         "ssh-keygen -q -t ed25519 -N '' -f ca && ssh-keygen -q -s ca "
                         "-I i certified.pub")
                .exit_code,
            0);
  // The server gets the plain public key and no trust in the CA, so a login offering the
  // certificate itself would not match this entry.
  authorize(*sshd, key);
  test::TestAgent agent(dir_.path());
  // Adds no keys; it only points the client at this agent.
  fill(agent, 0);
  // Only the certificate: remove the plain entry ssh-add puts beside it.
  auto listed = test::run_in(dir_.path(), "export SSH_AUTH_SOCK=" + test::sh_quote(agent.socket()) +
                                              " && ssh-add -q certified && ssh-add -q -d "
                                              "certified.pub && ssh-add -L");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // `rfind` from position 0 is a prefix test: the listing has to begin with the certificate type.
  // Together with the single newline checked next, this proves the plain key is gone, so it cannot
  // be what gets accepted.
  ASSERT_EQ(listed.out.rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u) << listed.out;
  ASSERT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1);
  auto o = offer(*sshd);
  EXPECT_TRUE(o.accepted);
}

TEST_F(AgentAuth, BrokenConnectionEndsTheOffers) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  test::TestAgent agent(dir_.path());
  fill(agent, 3);
  test::Relay relay(sshd->address(), sshd->port());
  std::string why;
  const std::string user = TestSshd::login_user();
  // Connects by hand instead of through `offer`, because the relay has to be cut between the
  // connection and the first key. Three keys are held, but the dead connection ends the run after
  // one recorded try.
  auto session = test::TestSession::connect(relay.address(), relay.port(), user, &why);
  ASSERT_NE(session, nullptr) << why;
  relay.cut();
  AuthProgress progress;
  OfferBudget budget([] { return false; });
  EXPECT_FALSE(session->run(agent_auth(session->auth(), user, progress, budget)));
  EXPECT_EQ(progress.tried, agent_tries(1));
}

}  // namespace
}  // namespace vorn
