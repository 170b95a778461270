// The command wrappers, checked where it matters: in the shells that run them. Each
// case goes through all three wrappers and the login shell, as sshd would start it.

#include "engine/exec_wrappers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "harness/process_run.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::TempDir;

struct LoginShell {
  const char* name;
  const char* path;
  const char* path_env;  // PATH on the "host"
};

// bash-as-sh: a host whose sh (found on PATH, as the wrappers find it) is bash.
constexpr const char* kPlainPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kBashShPath = "/opt/vorn-test/bash-sh:/usr/local/bin:/usr/bin:/bin";
const LoginShell kShells[] = {
    {"bash", "/bin/bash", kPlainPath},     {"dash", "/usr/bin/dash", kPlainPath},
    {"zsh", "/usr/bin/zsh", kPlainPath},   {"fish", "/usr/bin/fish", kPlainPath},
    {"tcsh", "/usr/bin/tcsh", kPlainPath}, {"bash-as-sh", "/opt/vorn-test/bash-sh/sh", kBashShPath},
};

// Runs `text` as sshd would: `$SHELL -c text` in a clean environment, with `input` on
// standard input.
test::ProgramRun run_as_login_shell(const LoginShell& shell, const std::string& text,
                                    const std::string& input, const TempDir& home) {
  const std::string input_file = (home / "stdin").string();
  test::write_file(input_file, input);
  return test::run_program({"env", "-i", std::string("PATH=") + shell.path_env,
                            std::string("SHELL=") + shell.path, "HOME=" + home.str(), "sh", "-c",
                            R"(exec "$0" -c "$1" < "$2")", shell.path, text, input_file});
}

std::string sent_text(const WrappedCommand& w) {
  return wrap_eval_command(wrap_pty_command(w.command, false));
}

// The PID line, checked and cut: the rest is what the command printed.
std::string after_pid_line(std::string out) {
  const std::optional<std::uint32_t> pid = parse_pty_pid_line(out);
  EXPECT_TRUE(pid.has_value()) << out;
  return out;
}

TEST(ExecWrappers, CommandsReachEveryLoginShellIntact) {
  TempDir home;
  const std::string odd_dir = (home / "a dir 'q' $x").string();
  std::filesystem::create_directory(odd_dir);

  struct Case {
    const char* what;
    std::string command;
    std::optional<std::string> cwd;
    EnvPairs env;
    EnvPairs env_secrets;
    std::vector<std::string> secret_values;
    std::string input;
    std::string want;
  } cases[] = {
      {"quotes, bang, backslash, dollar",
       R"(printf '%s|' "it's" 'a "b"' '!x' 'back\slash' '$HOME' "tab	x"; echo)",
       {},
       {},
       {},
       {},
       "",
       "it's|a \"b\"|!x|back\\slash|$HOME|tab\tx|\n"},
      {"several lines",
       "echo one\n  echo two\necho 'three\nfour'",
       {},
       {},
       {},
       {},
       "",
       "one\ntwo\nthree\nfour\n"},
      {"control byte with line feeds",
       "v='x\x01y'; echo ${#v}\nprintf '%s\\n' 'after!' \\\\",
       {},
       {},
       {},
       {},
       "",
       "3\nafter!\n\\\n"},
      {"working folder", "pwd", odd_dir, {}, {}, {}, "", odd_dir + "\n"},
      {"home folder", "pwd", std::string("~"), {}, {}, {}, "", home.str() + "\n"},
      {"missing folder stops the command",
       "echo ran",
       std::string("/nonexistent/x"),
       {},
       {},
       {},
       "",
       ""},
      {"environment values",
       R"(printf '%s|%s|%s' "$A" "$B" "$C")",
       {},
       {{"A", "it's \"q\" $HOME !x \\"}, {"B", "line1\nline2"}, {"C", "x=1"}},
       {},
       {},
       "",
       "it's \"q\" $HOME !x \\|line1\nline2|x=1"},
      {"secret variables and input",
       R"(printf '%s|%s|' "$S1" "$S2"; cat)",
       {},
       {},
       {{"S1", "first"}, {"S2", "second"}},
       {"s3 'x' $y !z", "two"},
       "input\nmore",
       "s3 'x' $y !z|two|input\nmore"},
  };
  for (const LoginShell& shell : kShells) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shell.name) + ": " + c.what);
      auto w = wrap_shell_command(c.command, c.cwd, c.env, c.env_secrets, SudoMode::none(), c.input,
                                  c.secret_values);
      ASSERT_TRUE(w.ok()) << w.error().message;
      auto r = run_as_login_shell(shell, sent_text(*w), w->stdin, home);
      EXPECT_EQ(after_pid_line(r.out), c.want) << r.err;
      EXPECT_EQ(r.exit_code, c.want.empty() ? 1 : 0) << r.err;
    }
  }
}

TEST(ExecWrappers, ExitStatusAndShellChoice) {
  TempDir home;
  for (const LoginShell& shell : kShells) {
    SCOPED_TRACE(shell.name);
    auto r =
        run_as_login_shell(shell, wrap_eval_command(wrap_pty_command("exit 7", false)), "", home);
    EXPECT_EQ(r.exit_code, 7);
    // fish and tcsh are not POSIX shells: the command runs under bash instead.
    r = run_as_login_shell(shell, wrap_eval_command(wrap_pty_command(R"(echo "$VORN_SH")", false)),
                           "", home);
    const std::string name = shell.name;
    const std::string want = name == "fish" || name == "tcsh" ? "/usr/bin/bash" : shell.path;
    EXPECT_EQ(after_pid_line(r.out), want + "\n") << r.err;
  }
}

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
