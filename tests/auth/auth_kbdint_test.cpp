#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "auth/kbdint_server.hpp"
#include "auth/print_error.hpp"

namespace vorn {
namespace {

using test::KbdIntPrompt;
using test::KbdIntScript;
using test::KbdIntServer;

const std::string kPassword = "pw-123";

class KbdInt : public test::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    config_.use_agent = false;
    config_.use_default_keys = false;
    store_secret("host/web1/password", kPassword);
  }
  Host host_for(const KbdIntServer& server) const {
    Host h;
    h.alias = "web1";
    h.host = server.address();
    h.port = server.port();
    h.user = "tester";
    return h;
  }
};

using Answers = std::vector<std::vector<std::string>>;

TEST_F(KbdInt, RoundsThatVornAnswers) {
  struct Case {
    std::string name;
    std::vector<std::vector<KbdIntPrompt>> rounds;
    Answers answers;
  } cases[] = {
      {"one password prompt", {{{"Password: ", false}}}, {{kPassword}}},
      {"a round without prompts, then the password",
       {{}, {{"Password:", false}}},
       {{}, {kPassword}}},
      {"user and password in one round",
       {{{"Username:", true}, {"Password for tester:", false}}},
       {{"tester", kPassword}}},
  };
  for (const auto& c : cases) {
    KbdIntServer server(KbdIntScript{c.rounds, true, {"keyboard-interactive"}});
    ASSERT_TRUE(server.started()) << server.error();
    auto r = authenticate(host_for(server));
    EXPECT_EQ(r.value_or(r.ok() ? "" : r.error().message), "keyboard-interactive") << c.name;
    EXPECT_EQ(server.responses(), c.answers) << c.name;
  }
}

// Five information requests are answered at most; the sixth is not looked at.
TEST_F(KbdInt, AtMostFiveRounds) {
  KbdIntScript script;
  script.rounds.assign(6, {{"Password:", false}});
  script.methods = {"keyboard-interactive"};
  KbdIntServer server(script);
  ASSERT_TRUE(server.started()) << server.error();
  const Host h = host_for(server);
  auto r = authenticate(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            fmt::format("authentication failed for tester@{}:{} (tried: password, "
                        "keyboard-interactive; server allows: KeyboardInteractive)",
                        h.host, h.port));
  EXPECT_EQ(server.responses(), Answers(5, {kPassword}));
}

// A failed exchange leaves the methods of the last refusal of another method.
TEST_F(KbdInt, FailureKeepsThePasswordRefusalsMethods) {
  KbdIntScript script{
      {{{"Password:", false}}}, false, {"publickey", "keyboard-interactive"}, {"password"}};
  KbdIntServer server(script);
  ASSERT_TRUE(server.started()) << server.error();
  const Host h = host_for(server);
  auto r = authenticate(h);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("server allows: PublicKey,KeyboardInteractive)"),
            std::string::npos)
      << r.error().message;
}

TEST_F(KbdInt, SecondFactorEndsTheRun) {
  struct Case {
    std::string prompt;
    std::string quoted;  // as the message quotes it
  } cases[] = {
      {"  Verification code: ", "Verification code:"},
      // A prompt that is no UTF-8 is quoted with replacement characters, so
      // that the error can still travel as JSON text.
      {"Code \xff\xfe:", "Code \uFFFD\uFFFD:"},
  };
  for (const auto& c : cases) {
    KbdIntServer server(KbdIntScript{
        {{{"Password:", false}}, {{c.prompt, false}}}, true, {"keyboard-interactive"}});
    ASSERT_TRUE(server.started()) << server.error();
    const Host h = host_for(server);
    auto r = authenticate(h);
    ASSERT_FALSE(r.ok()) << c.quoted;
    EXPECT_EQ(
        r.error(),
        Error(ErrorCode::kAuth,
              fmt::format("tester@{}:{} asks for \"{}\" (a second factor / one-time code); vorn "
                          "answers only password prompts",
                          h.host, h.port, c.quoted),
              "use key auth instead (`vorn key gen k && vorn key deploy web1 k` from a working "
              "login, or add the user's key with `vorn host edit web1 --key PATH`); do not "
              "guess codes"))
        << c.quoted;
    EXPECT_EQ(server.responses(), Answers{{kPassword}}) << c.quoted;
  }
}

}  // namespace
}  // namespace vorn
