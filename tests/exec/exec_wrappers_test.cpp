// The wrappers' own rules. What they do in real login shells is tested over SSH in
// remote_shells_test.cpp.

#include "engine/exec_wrappers.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(WrapEvalCommand, FourCharactersTravelAsControlBytes) {
  const std::string prefix =
      R"~(exec sh -c 'eval "$(printf %s "$1" | tr "\001\002\003\004" "\047\012\041\134")"' vorn ')~";
  EXPECT_EQ(prefix.size(), 87u);
  EXPECT_EQ(wrap_eval_command("echo 'a'!"), prefix +
                                                "echo \x01"
                                                "a\x01\x03'");
  EXPECT_EQ(wrap_eval_command("a\\b\nc"), prefix +
                                              "a\x04"
                                              "b\x02"
                                              "c'");
}

// What the login shells would change inside single quotes goes the packed way; anything
// else skips the decoding with the same script.
TEST(WrapRemoteCommand, PlainCommandsSkipThePacking) {
  for (bool pty : {false, true}) {
    const std::string script = wrap_pty_command("sleep 5 & x=\"a\tb\"; echo \"$x\" $((1+2))", pty);
    std::string plain = script;
    const std::string single = R"(printf '\036VORN_PID=%s\n')";
    plain.replace(plain.find(single), single.size(), R"(printf "\036VORN_PID=%s\n")");
    plain.replace(plain.rfind(" -c '"), std::string::npos, R"( -c "$1")");
    EXPECT_EQ(wrap_remote_command("sleep 5 & x=\"a\tb\"; echo \"$x\" $((1+2))", pty),
              "exec sh -c '" + plain + "' vorn 'sleep 5 & x=\"a\tb\"; echo \"$x\" $((1+2))'");
    for (std::string packed : {"echo 'a'", "echo a!", "echo a\\b", "echo a\nb", "echo \x01",
                               "echo \x7F", "echo a\rb"}) {
      EXPECT_EQ(wrap_remote_command(packed, pty), wrap_eval_command(wrap_pty_command(packed, pty)))
          << packed;
    }
  }
}

TEST(WrapShellCommand, InputAndSecretsInOrder) {
  const std::vector<std::string> values{"one", "two", "three"};
  struct Case {
    const char* what;
    SudoMode sudo;
    EnvPairs env_secrets;
    std::string want_stdin;
    std::vector<std::string> want_secrets;
  } cases[] = {
      {"plain", SudoMode::none(), {}, "in", {}},
      {"secrets", SudoMode::none(), {{"A", "a"}, {"B", "b"}}, "one\ntwo\nin", {"one", "two"}},
      {"sudo password first",
       SudoMode::with_password("pw"),
       {{"A", "a"}},
       "pw\none\nin",
       {"pw", "one"}},
      {"sudo without password", SudoMode::without_password(), {}, "in", {}},
      {"more values than variables", SudoMode::none(), {{"A", "a"}}, "one\nin", {"one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = wrap_shell_command("true", {}, {}, c.env_secrets, c.sudo, "in", values);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->stdin, c.want_stdin);
    EXPECT_EQ(w->secrets, c.want_secrets);
  }
  auto plain = wrap_shell_command("echo hi", {}, {}, {}, SudoMode::none(), "", {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->command, "echo hi");
}

TEST(WrapShellCommand, RefusesWhatWouldChangeTheCommand) {
  struct Case {
    EnvPairs env;
    EnvPairs env_secrets;
    SudoMode sudo;
    std::vector<std::string> values;
    std::string message;
  } cases[] = {
      {{{"A;rm -rf ~", "x"}},
       {},
       SudoMode::none(),
       {},
       "invalid environment variable name 'A;rm -rf ~': use letters, digits and '_', not "
       "starting with a digit"},
      {{{"1A", "x"}},
       {},
       SudoMode::none(),
       {},
       "invalid environment variable name '1A': use letters, digits and '_', not starting with "
       "a digit"},
      {{{"", "x"}},
       {},
       SudoMode::none(),
       {},
       "invalid environment variable name '': use letters, digits and '_', not starting with a "
       "digit"},
      {{},
       {{"X=$(id)", "s"}},
       SudoMode::none(),
       {"v"},
       "invalid environment variable name 'X=$(id)': use letters, digits and '_', not starting "
       "with a digit"},
      {{},
       {{"TOKEN", "s"}},
       SudoMode::none(),
       {"a\nb"},
       "the secret value of 'TOKEN' contains a line break; secret values are sent as one line "
       "of standard input"},
      {{},
       {},
       SudoMode::with_password("pw\nrest"),
       {},
       "the sudo password contains a line break; it cannot be passed to sudo"},
  };
  for (const Case& c : cases) {
    auto w = wrap_shell_command("true", {}, c.env, c.env_secrets, c.sudo, "", c.values);
    ASSERT_FALSE(w.ok()) << c.message;
    EXPECT_EQ(w.error(), Error::usage(c.message));
  }
  for (const char* good : {"A", "_", "_x9", "PATH", "a_B_9"}) {
    EXPECT_TRUE(wrap_shell_command("true", {}, {{good, "v"}}, {}, SudoMode::none(), "", {}).ok())
        << good;
  }
}

TEST(ParsePtyPidLine, Cases) {
  struct Case {
    std::string in;
    std::optional<std::uint32_t> pid;
    std::string rest;
  } cases[] = {
      {"\x1EVORN_PID=4242\nhello", 4242, "hello"},
      {"\x1EVORN_PID= 17 \n", 17, ""},
      {"\x1EVORN_PID=+17\nx", 17, "x"},
      {"\x1EVORN_PID=4294967295\n", 4294967295u, ""},
      {"\x1EVORN_PID=abc\nx", std::nullopt, "x"},
      {"\x1EVORN_PID=4294967296\nx", std::nullopt, "x"},
      {"\x1EVORN_PID=-5\nx", std::nullopt, "x"},
      {"\x1EVORN_PID=\nx", std::nullopt, "x"},
      // 1 and 0 would turn the kill into `kill -TERM -1`: every process of the user.
      {"\x1EVORN_PID=1\nx", std::nullopt, "x"},
      {"\x1EVORN_PID=0\nx", std::nullopt, "x"},
      // Left alone: no line feed yet, no marker, too short, not UTF-8.
      {"\x1EVORN_PID=42", std::nullopt, "\x1EVORN_PID=42"},
      {"VORN_PID=42\nx", std::nullopt, "VORN_PID=42\nx"},
      {"\x1EVORN_PI", std::nullopt, "\x1EVORN_PI"},
      {"\x1EVORN_PID=4\xFF\nx", std::nullopt, "\x1EVORN_PID=4\xFF\nx"},
      {"hello\n\x1EVORN_PID=42\n", std::nullopt, "hello\n\x1EVORN_PID=42\n"},
  };
  for (Case& c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(parse_pty_pid_line(buf), c.pid) << c.in;
    EXPECT_EQ(buf, c.rest) << c.in;
  }
}

}  // namespace
}  // namespace vorn
