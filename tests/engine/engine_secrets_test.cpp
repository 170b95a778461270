// Stored secrets as the handlers use them: which password sudo gets, placeholders,
// a session's autofill, and the two text operations.

#include "engine/remote/engine_secrets.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "env/engine_env.hpp"
#include "engine/ssh/local_context.hpp"

namespace vorn::test {
namespace {

// Runs a coroutine on the engine's io threads and blocks the calling test thread until it has a
// result. The lambda holds the task and the promise by reference, which works because get() keeps
// this frame alive until the value is set.
template <class T>
T run(EngineEnv& env, asio::awaitable<T> task) {
  std::promise<T> done;
  asio::co_spawn(
      env.io(), [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(task)); },
      asio::detached);
  return done.get_future().get();
}

Host host(const std::string& alias, const std::string& user) {
  Host h;
  h.alias = alias;
  h.user = user;
  return h;
}

// Values filled in are appended to used, which is not emptied first; a test clears it between
// calls when it checks the exact list.
Result<std::string> expand(EngineEnv& env, const std::string& alias, const std::string& text,
                           std::vector<std::string>& used) {
  return run(env, expand_secret_placeholders(*env.engine().ctx(), alias, text, used));
}

TEST(EngineSecrets, SudoPasswordFallsBackToTheLoginPassword) {
  EngineEnv env;
  env.set_secret("host/web1/password", "login1");
  env.set_secret("host/web2/sudo", "sudo2");
  EXPECT_EQ(run(env, lookup_host_password(*env.engine().ctx(), "web1")).value(), "login1");
  EXPECT_EQ(run(env, lookup_host_password(*env.engine().ctx(), "web2")).value(), "sudo2");
  // With neither secret stored the lookup still succeeds, holding nullopt in place of a password.
  EXPECT_EQ(run(env, lookup_host_password(*env.engine().ctx(), "web3")).value(), std::nullopt);

  auto root = run(env, sudo_password_if_needed(*env.engine().ctx(), host("web1", "root"), true));
  EXPECT_FALSE(root->applies);
  // The user name is compared with case: "Root" is not root, so sudo applies and web1's login
  // password is used for want of a sudo one.
  auto capital = run(env, sudo_password_if_needed(*env.engine().ctx(), host("web1", "Root"), true));
  EXPECT_TRUE(capital->applies);
  EXPECT_EQ(capital->password, "login1");
  auto off = run(env, sudo_password_if_needed(*env.engine().ctx(), host("web1", "deploy"), false));
  EXPECT_FALSE(off->applies);
  auto none = run(env, sudo_password_if_needed(*env.engine().ctx(), host("web3", "deploy"), true));
  // Sudo applying and a password being known are separate answers: here sudo is needed but nothing
  // is stored to give it.
  EXPECT_TRUE(none->applies);
  EXPECT_FALSE(none->password);
}

TEST(EngineSecrets, PlaceholdersAreFilledOnceLeftToRight) {
  EngineEnv env;
  env.set_secret("host/web1/password", "pw1");
  env.set_secret("host/web2/sudo", "sudo2");
  env.set_secret("user/tok", "T");
  std::vector<std::string> used;
  // web1 has no sudo secret, so {sudo_password} falls back to pw1. Each placeholder adds its own
  // entry to used, repeats included: four placeholders, four values.
  EXPECT_EQ(
      expand(env, "web1", "a{password}b{sudo_password}c{secret:tok}{secret:tok}", used).value(),
      "apw1bpw1cTT");
  EXPECT_EQ(used, (std::vector<std::string>{"pw1", "pw1", "T", "T"}));

  used.clear();
  // Unknown names, a doubled opening brace and an unclosed placeholder stay as literal text and
  // raise no error.
  EXPECT_EQ(expand(env, "web1", "{other} {{password} {password", used).value(),
            "{other} {{password} {password");
  EXPECT_TRUE(used.empty());

  auto only_sudo = expand(env, "web2", "{sudo_password}", used);
  EXPECT_EQ(only_sudo.value(), "sudo2");
  // The fallback runs one way only: a stored sudo password does not stand in for a missing login
  // password.
  auto no_login = expand(env, "web2", "x{password}", used);
  ASSERT_FALSE(no_login.ok());
  EXPECT_EQ(no_login.error(), Error(ErrorCode::kSecret, "no password stored for 'web2'",
                                    "ask the user to run `vorn host set-password web2`"));
  auto no_sudo = expand(env, "web3", "{sudo_password}", used);
  EXPECT_EQ(no_sudo.error(), Error(ErrorCode::kSecret, "no sudo password stored for 'web3'",
                                   "ask the user to run `vorn host set-password web3 --sudo`"));
  used.clear();
  // An empty secret name is looked up like another and reported as not stored. The {password}
  // before it was already filled, so pw1 is in used although the call fails.
  auto empty_name = expand(env, "web1", "{password}{secret:}", used);
  EXPECT_EQ(empty_name.error(), Error(ErrorCode::kNotFound, "secret '' is not stored",
                                      "ask the user to run `vorn secret set ` (the value is never "
                                      "shown to you)"));
  EXPECT_EQ(used, std::vector<std::string>{"pw1"});  // values found before the error stay
}

TEST(EngineSecrets, SessionAutofill) {
  EngineEnv env([](Config& c) { c.responders = {{"(?i)token:", "{secret:tok}", true}}; });
  env.set_secret("host/web1/password", "pw1");
  env.set_secret("host/web1/sudo", "s1");
  env.set_secret("user/tok", "T");
  OpenParams open;
  open.responders = {{"pass:", "{password}", false}};
  auto fill = run(env, session_sudo_autofill(*env.engine().ctx(), host("web1", "deploy"), open));
  ASSERT_TRUE(fill.ok()) << fill.error().message;
  EXPECT_EQ(fill->sudo_password, "s1");
  // The order is the sudo password, the login password, then the values filled into responders: T
  // for the configured one, and pw1 again for the one passed with the open. Duplicates are kept.
  EXPECT_EQ(fill->secrets, (std::vector<std::string>{"s1", "pw1", "T", "pw1"}));
  ASSERT_EQ(fill->responders.size(), 2u);
  EXPECT_EQ(fill->responders[0].filled_reply, "T");
  // The reply keeps its placeholder beside the filled text, so the secret sits in filled_reply
  // alone.
  EXPECT_EQ(fill->responders[1].reply, "{password}");
  EXPECT_EQ(fill->responders[1].filled_reply, "pw1");
  EXPECT_FALSE(fill->responders[1].enter);

  // Switching autofill off drops the sudo password, yet the login password and the configured
  // responder's T are still listed.
  open.no_autofill = true;
  open.responders.clear();
  auto quiet = run(env, session_sudo_autofill(*env.engine().ctx(), host("web1", "deploy"), open));
  EXPECT_FALSE(quiet->sudo_password);
  EXPECT_EQ(quiet->secrets, (std::vector<std::string>{"pw1", "T"}));
}

TEST(EngineSecrets, PrefixAndRedaction) {
  // The alias goes in front of the message, while the code and the hint stay as they were.
  EXPECT_EQ(prefix_with_host(Error(ErrorCode::kConnect, "refused", "h"), "web1"),
            Error(ErrorCode::kConnect, "[web1] refused", "h"));
  // This message already names web1, so it comes back without a second mention.
  EXPECT_EQ(
      prefix_with_host(Error(ErrorCode::kConnect, "open channel on 'web1': x"), "web1").message,
      "open channel on 'web1': x");
  // The empty value is skipped, and each "pw" turns into its own three stars, making six.
  EXPECT_EQ(redact_listed_values({"", "pw"}, "pwpw"), "******");
  // Matching goes left to right without overlap: the first two letters become stars, the third "a"
  // has no partner and stays, and "b" is replaced.
  EXPECT_EQ(redact_listed_values({"aa", "b"}, "aaab"), "***a***");
}

}  // namespace
}  // namespace vorn::test
