// The wrappers on a real sshd: every login shell the wrappers support, /bin/sh as dash
// and as bash, sudo with and without a password, with and without a pty, and start-up
// files that run once per command, as under `ssh HOST cmd`.

#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/exec/exec.hpp"
#include "engine/exec/exec_result.hpp"
#include "env/exec_env.hpp"
#include "harness/process_run.hpp"
#include "support/endless_sleep.hpp"
#include "support/test_users.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

std::string home_of(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  return pw != nullptr ? pw->pw_dir : "";
}

// Runs the wrapped command as the exec path does: captured, as `user`.
asio::awaitable<Result<RunOutcome>> run_wrapped(ExecEnv& env, const TestSshd& sshd,
                                                std::string user, WrappedCommand w, SudoMode sudo,
                                                bool pty) {
  auto conn = co_await env.connect(sshd, user);
  if (!conn.ok()) co_return conn.error();
  // The whole output inline: start-up files may print hundreds of KiB before it.
  CaptureSpec capture{env.home(), "web1", w.secrets, std::nullopt, 0, 1 << 30, nullptr};
  co_return co_await run_on_channel(*conn, w.command, w.stdin, 60s, capture, sudo, pty);
}

std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

std::string captured_out(const RunOutcome& r) {
  return r.captured ? without_cr(r.captured->first.text) : "(not captured)";
}

TEST(RemoteShells, CommandsReachEveryLoginShellIntact) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(plain, SshdOptions{});
  VORN_START_SSHD(bash_sh, bash_as_sh_options());
  ExecEnv env;
  // A folder every test user may enter, with a name no shell takes literally.
  const std::string odd_dir = (env.dir() / "a dir 'q' $x !y").string();
  std::filesystem::create_directory(odd_dir);
  std::filesystem::permissions(env.dir().path(), std::filesystem::perms::all);
  std::filesystem::permissions(odd_dir, std::filesystem::perms::all);

  struct Shell {
    const char* user;
    const TestSshd* sshd;
    const char* vorn_sh;  // the POSIX shell the wrapper runs the command in
  } shells[] = {
      {"vorntest", plain.get(), "/bin/bash"},     {"vorndash", plain.get(), "/usr/bin/dash"},
      {"vornzsh", plain.get(), "/usr/bin/zsh"},   {"vornfish", plain.get(), "/usr/bin/bash"},
      {"vorntcsh", plain.get(), "/usr/bin/bash"}, {"vorntest", bash_sh.get(), "/bin/bash"},
  };
  struct Case {
    const char* what;
    std::string command;
    std::optional<std::string> cwd;
    EnvPairs env;
    EnvPairs env_secrets;
    std::vector<std::string> secret_values;
    std::string input;
    std::string want;  // {home} stands for the user's home folder
    std::uint32_t status;
  } cases[] = {
      {"quotes, bang, backslash, dollar",
       R"(printf '%s|' "it's" 'a "b"' '!x' 'back\slash' '$HOME' "tab	x"; echo)",
       {},
       {},
       {},
       {},
       "",
       "it's|a \"b\"|!x|back\\slash|$HOME|tab\tx|\n",
       0},
      // No quote, bang, backslash or line feed: the script reaches sh without packing.
      {"plain command with double quotes, tab, dollar and substitution",
       "x=\"a  b\"; printf \"%s|\" \"$x\" \"tab\tx\" \"\xC3\xA9\" $(echo sub) \"$((6*7))\" \"$#\"; "
       "echo",
       {},
       {},
       {},
       {},
       "",
       "a  b|tab\tx|\xC3\xA9|sub|42|0|\n",
       0},
      {"several lines",
       "echo one\n  echo two\necho 'three\nfour'",
       {},
       {},
       {},
       {},
       "",
       "one\ntwo\nthree\nfour\n",
       0},
      // Control bytes 0x01..0x04 and line breaks together (csh and tcsh once ran the
      // later lines outside the wrapper).
      {"control byte with line feeds",
       "v='x\x01y'; echo ${#v}\nprintf '%s\\n' 'after!' \\\\",
       {},
       {},
       {},
       {},
       "",
       "3\nafter!\n\\\n",
       0},
      {"working folder", "pwd", odd_dir, {}, {}, {}, "", odd_dir + "\n", 0},
      {"home folder", "pwd", std::string("~"), {}, {}, {}, "", "{home}\n", 0},
      {"missing folder stops the command",
       "echo ran",
       std::string("/nonexistent/x"),
       {},
       {},
       {},
       "",
       "",
       1},
      // cd took these as options and ran the command in the home or previous folder.
      {"missing folder named like an option", "pwd", std::string("-P"), {}, {}, {}, "", "", 1},
      {"missing folder named -", "pwd", std::string("-"), {}, {}, {}, "", "", 1},
      {"environment values",
       R"(printf '%s|%s|%s' "$A" "$B" "$C")",
       {},
       {{"A", "it's \"q\" $HOME !x \\"}, {"B", "line1\nline2"}, {"C", "x=1"}},
       {},
       {},
       "",
       "it's \"q\" $HOME !x \\|line1\nline2|x=1",
       0},
      {"secret variables and input",
       R"(printf '%s|%s|' "$S1" "$S2"; cat)",
       {},
       {},
       {{"S1", "first"}, {"S2", "second"}},
       {"s3 'x' $y !z", "two"},
       "input\nmore",
       "s3 'x' $y !z|two|input\nmore",
       0},
      {"exit status", "exit 7", {}, {}, {}, {}, "", "", 7},
      {"exit status after several lines", "echo a\nexit 3\n", {}, {}, {}, {}, "", "a\n", 3},
      // The wrapper's own words are not the command's parameters.
      {"no positional parameters", R"(echo "$#")", {}, {}, {}, {}, "", "0\n", 0},
      // A line feed at the end is part of the command: here it ends the continued line.
      {"continued last line", "echo a \\\n", {}, {}, {}, {}, "", "a\n", 0},
      {"shell chosen", R"(echo "$VORN_SH")", {}, {}, {}, {}, "", "{vorn_sh}\n", 0},
      // One argument of a program may hold 128 KiB on Linux: the command travels once.
      {"long command",
       ": " + std::string(120000, 'x') + "; echo done",
       {},
       {},
       {},
       {},
       "",
       "done\n",
       0},
      {"long packed command",
       ": '" + std::string(120000, 'x') + "'; echo done",
       {},
       {},
       {},
       {},
       "",
       "done\n",
       0},
  };
  for (const Shell& shell : shells) {
    const bool bash_as_sh = shell.sshd == bash_sh.get();
    env.run([&]() -> asio::awaitable<int> {
      auto conn = co_await env.connect(*shell.sshd, shell.user);
      EXPECT_TRUE(conn.ok()) << shell.user << ": " << conn.error().message;
      if (!conn.ok()) co_return 0;
      for (const Case& c : cases) {
        // (No SCOPED_TRACE here: this coroutine may resume on another thread.)
        const std::string label =
            std::string(shell.user) + (bash_as_sh ? " (sh is bash): " : ": ") + c.what;
        auto w = wrap_shell_command(c.command, c.cwd, c.env, c.env_secrets, SudoMode::none(),
                                    c.input, c.secret_values);
        EXPECT_TRUE(w.ok()) << label;
        if (!w.ok()) continue;
        auto r = co_await run_remote_command(*conn, w->command, w->stdin, 30s);
        EXPECT_TRUE(r.ok()) << label << ": " << r.error().message;
        if (!r.ok()) continue;
        std::string want = c.want;
        if (want == "{home}\n") want = home_of(shell.user) + "\n";
        if (want == "{vorn_sh}\n") want = std::string(shell.vorn_sh) + "\n";
        EXPECT_EQ(r->stdout, want) << label << ": " << r->stderr;
        EXPECT_EQ(r->exit_status, c.status) << label << ": " << r->stderr;
      }
      if (bash_as_sh) {
        auto sh = co_await run_remote_command(*conn, "command -v sh", "", 30s);
        EXPECT_EQ(sh.ok() ? sh->stdout : "", "/opt/vorn-test/bash-sh/sh\n");
      }
      co_return 0;
    }());
  }
}

// sudo 1.9 on Debian 12 keeps the credentials of the password check per parent
// process (or per terminal): the command's `sudo -n` must find them with /bin/sh as
// dash or as bash, with or without a pty.
TEST(RemoteShells, PasswordSudoRunsAsRootUnderDashAndBashWithAndWithoutPty) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(plain, SshdOptions{});
  VORN_START_SSHD(bash_sh, bash_as_sh_options());
  ExecEnv env;
  const std::string pw = sudo_password();
  ASSERT_FALSE(pw.empty()) << "scripts/setup writes /etc/vorn-test/sudo-password";
  for (const TestSshd* sshd : {plain.get(), bash_sh.get()}) {
    for (bool pty : {false, true}) {
      SCOPED_TRACE(std::string(sshd == plain.get() ? "sh is dash" : "sh is bash") +
                   (pty ? ", pty" : ", no pty"));
      const SudoMode sudo = SudoMode::with_password(pw);
      // After the password line: a secret variable's line, then the command's input.
      const std::vector<std::string> secret{"s3cr3t-value"};
      auto w = wrap_shell_command(R"(id -un; printf '%s|' "${#TOKEN}"; head -n 1)", std::nullopt,
                                  {}, {{"TOKEN", "token"}}, sudo, "input line\n", secret);
      ASSERT_TRUE(w.ok());
      auto r = env.run(run_wrapped(env, *sshd, kSudoUser, *w, sudo, pty));
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(captured_out(*r), "root\n12|input line\n") << r->captured->second.text;
      EXPECT_EQ(r->exit_status, 0u);
      // Under a pty the input waits for the pid line, so echo is off and the password
      // does not come back as output.
      EXPECT_EQ(r->captured->first.text.find(pw), std::string::npos);
    }
  }
}

TEST(RemoteShells, SudoFailuresAndTheirHints) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  const std::string pw = sudo_password();
  struct Case {
    const char* what;
    const char* user;
    SudoMode sudo;
    std::uint32_t status;
    std::string stderr_start;
    std::optional<std::string> hint;
  } cases[] = {
      {"wrong password", kSudoUser, SudoMode::with_password("not-" + pw), 126,
       "vorn: sudo: wrong sudo password [",
       "ask the user to store the right sudo password: `vorn host set-password web1 --sudo` "
       "(the login password is used when none is stored)"},
      {"password needed but none stored", kSudoUser, SudoMode::without_password(), 1,
       "sudo: a password is required",
       "sudo needs a password: ask the user and store it with `vorn host set-password web1 "
       "--sudo` (or the login password is used by default)"},
      {"user not in sudoers", kNoSudoUser, SudoMode::with_password("whatever"), 126,
       "vorn: sudo: user vorntest may not use sudo on this host [", std::nullopt},
      {"no password needed", kNoPasswordUser, SudoMode::without_password(), 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = wrap_shell_command("id -un", std::nullopt, {}, {}, c.sudo, "", {});
    ASSERT_TRUE(w.ok());
    auto r = env.run(run_wrapped(env, *sshd, c.user, *w, c.sudo, false));
    ASSERT_TRUE(r.ok()) << r.error().message;
    ExecResult result = finish_exec_result("web1", std::move(r).value(), w->secrets, std::nullopt,
                                           16000, env.home(), 60s);
    EXPECT_EQ(result.exit_code, c.status) << result.stderr.text;
    EXPECT_TRUE(result.stderr.text.starts_with(c.stderr_start)) << result.stderr.text;
    EXPECT_EQ(result.hint, c.hint);
    if (c.status == 0) {
      EXPECT_EQ(result.stdout.text, "root\n");
    }
  }
}

// Without mktemp the check has nowhere private for sudo's messages: it fails instead
// of falling back to a predictable name in /tmp.
TEST(RemoteShells, SudoCheckWithoutMktempFails) {
  VORN_REQUIRE_ROOT();
  TempDir bin_dir;
  std::filesystem::permissions(bin_dir.path(), std::filesystem::perms::all);
  for (const char* tool : {"sh", "tr", "cat", "rm", "id", "sudo", "bash"}) {
    const std::string target =
        tool == std::string("sh") ? "/usr/bin/dash" : std::string("/usr/bin/") + tool;
    std::filesystem::create_symlink(target, bin_dir / tool);
  }
  SshdOptions o;
  o.extra_config.push_back("SetEnv PATH=" + bin_dir.str());
  VORN_START_SSHD(sshd, o);
  ExecEnv env;
  const SudoMode sudo = SudoMode::with_password(sudo_password());
  auto w = wrap_shell_command("id -un", std::nullopt, {}, {}, sudo, "", {});
  ASSERT_TRUE(w.ok());
  auto r = env.run(run_wrapped(env, *sshd, kSudoUser, *w, sudo, false));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->exit_status, 126u);
  EXPECT_EQ(r->captured->second.text,
            "vorn: sudo: cannot make a private temporary file [mktemp failed]\n");
  EXPECT_EQ(captured_out(*r), "");
}

// Real hosts start pyenv, nvm or conda from ~/.bashrc: a command must pay its start-up
// files once, as under `ssh HOST cmd`, and see what they left (a function, a variable,
// a PATH entry) where ssh's command sees it. bash reads ~/.bashrc and zsh ~/.zshenv
// once; sh (dash) reads none. ssh itself is the reference, with the same text.
TEST(RemoteShells, StartupFilesRunOnceAsUnderSsh) {
  VORN_REQUIRE_ROOT();
  ExecEnv env;
  std::filesystem::permissions(env.dir().path(), std::filesystem::perms::all);
  const std::filesystem::path log = env.dir() / "startup.log";
  SshdOptions o;
  o.extra_config.push_back("SetEnv VORN_STARTUP_LOG=" + log.string());
  VORN_START_SSHD(sshd, o);
  auto startup_runs = [&] {
    const std::string text = read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  auto clear_log = [&] {
    write_file(log, "");
    std::filesystem::permissions(log, std::filesystem::perms::all);
  };

  // No standard error: a pty would mix it into the output.
  const std::string sees =
      R"(if command -v startup_fn >/dev/null; then startup_fn; else echo no function; fi; )"
      R"(echo "${STARTUP_VAR:-no variable}"; case $PATH in *:/startup-path*) echo path ;; esac)";
  struct Case {
    const char* what;
    std::string command;
    std::optional<std::string> cwd;
    EnvPairs env;
    bool pty;
  } cases[] = {
      {"plain", sees, {}, {}, false},
      {"packed", sees + "; echo 'quoted'!", {}, {}, false},
      {"several lines", sees + "\necho two\n", {}, {}, false},
      {"folder and variable", sees + R"(; pwd; echo "$X")", std::string("/"), {{"X", "x"}}, false},
      {"pty", sees, {}, {}, true},
  };
  for (const StartupUser& u : kStartupUsers) {
    ASSERT_TRUE(write_startup_file(u)) << u.user;
    const long once = std::string(u.file) == ".profile" ? 0 : 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(u.user) + ": " + c.what);
      auto w = wrap_shell_command(c.command, c.cwd, c.env, {}, SudoMode::none(), "", {});
      ASSERT_TRUE(w.ok());

      clear_log();
      const ProgramRun ssh = run_program(
          {"ssh", "-F", "/dev/null", "-i", sshd->key().string(), "-o", "IdentitiesOnly=yes", "-o",
           "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
           "-o", "LogLevel=ERROR", "-p", std::to_string(sshd->port()),
           std::string(u.user) + "@" + sshd->address(), w->command});
      ASSERT_EQ(ssh.exit_code, 0) << ssh.err;
      const long ssh_runs = startup_runs();
      ASSERT_EQ(ssh_runs, once) << "the start-up file of the fixture";

      clear_log();
      auto r = env.run(run_wrapped(env, *sshd, u.user, *w, SudoMode::none(), c.pty));
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(startup_runs(), ssh_runs);
      EXPECT_EQ(captured_out(*r), ssh.out);
      EXPECT_EQ(r->exit_status, 0u) << r->captured->second.text;
    }
  }
}

// Secret variables under a pty: no echo, and the pid line still comes first.
TEST(RemoteShells, PtyInputWaitsForThePidLine) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  const std::vector<std::string> secret{"hunter2-secret"};
  auto w = wrap_shell_command(R"(printf 'len=%s\n' "${#TOKEN}")", std::nullopt, {},
                              {{"TOKEN", "token"}}, SudoMode::none(), "", secret);
  ASSERT_TRUE(w.ok());
  for (int i = 0; i < 3; ++i) {
    auto r = env.run(run_wrapped(env, *sshd, TestSshd::login_user(), *w, SudoMode::none(), true));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(captured_out(*r), "len=14\n");
  }
}

// What login shells print around a command: a welcome text from ~/.bashrc
// on both streams before it, an exit trap after it, 100 KiB on each stream, standard
// error joined to standard output, and rbash, which refuses output redirections.
// exec's output is what `ssh HOST cmd` shows, without the pid line (which start-up
// text pushed from first place, however far), and a command stopped by its time limit
// is killed, captured or not: the kill finds its pid line, and on rbash its check runs
// in sh (refused there, it read as "no process left" while the command ran on).
TEST(RemoteShells, StartUpTextIsOutputAndStoppedCommandsAreKilled) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  EndlessSleeps sleeps;
  const std::string command = "echo out; echo err >&2";
  for (const char* user :
       {"vornrcwelcome", "vornrctrap", "vornrbash", "vornrcloud", "vornrcjoin"}) {
    SCOPED_TRACE(user);
    const ProgramRun ssh = run_program(
        {"ssh", "-F", "/dev/null", "-i", sshd->key().string(), "-o", "IdentitiesOnly=yes", "-o",
         "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "LogLevel=ERROR", "-p", std::to_string(sshd->port()),
         std::string(user) + "@" + sshd->address(), command});
    ASSERT_EQ(ssh.exit_code, 0) << ssh.err;
    if (std::string(user) != "vornrbash") {
      ASSERT_NE(ssh.out, "out\n") << "the fixture's start-up file";
    }
    auto w = wrap_shell_command(command, std::nullopt, {}, {}, SudoMode::none(), "", {});
    ASSERT_TRUE(w.ok());
    for (bool pty : {false, true}) {
      auto r = env.run(run_wrapped(env, *sshd, user, *w, SudoMode::none(), pty));
      ASSERT_TRUE(r.ok()) << r.error().message;
      if (pty) {
        EXPECT_EQ(captured_out(*r).find("VORN_PID"), std::string::npos) << captured_out(*r);
      } else {
        EXPECT_EQ(captured_out(*r), ssh.out);
        EXPECT_EQ(r->captured->second.text, ssh.err);
      }
    }
    auto in_memory = env.run([&]() -> asio::awaitable<Result<RunOutcome>> {
      auto conn = co_await env.connect(*sshd, user);
      if (!conn.ok()) co_return conn.error();
      co_return co_await run_remote_command(*conn, command, "", 30s);
    }());
    ASSERT_TRUE(in_memory.ok()) << in_memory.error().message;
    EXPECT_EQ(in_memory->stdout, ssh.out);

    // Joined streams leave the pid line where it was; after 100 KiB of start-up text it
    // is looked for in the output as exec captures it.
    if (std::string(user) == "vornrcjoin") continue;
    for (bool captured : {std::string(user) == "vornrcloud"}) {
      const std::string sleep = sleeps.next();
      auto stopped = env.run([&]() -> asio::awaitable<Result<RunOutcome>> {
        auto conn = co_await env.connect(*sshd, user);
        if (!conn.ok()) co_return conn.error();
        std::optional<CaptureSpec> capture;
        if (captured)
          capture = CaptureSpec{env.home(), "web1", {}, std::nullopt, 0, 1 << 30, nullptr};
        co_return co_await run_on_channel(*conn, sleep, "", 1s, capture, SudoMode::none(), false);
      }());
      ASSERT_TRUE(stopped.ok()) << stopped.error().message;
      EXPECT_TRUE(stopped->timed_out);
      EXPECT_TRUE(stopped->killed) << (captured ? "captured" : "in memory");
      EXPECT_FALSE(EndlessSleeps::running(sleep)) << "the command runs on";
      if (captured) {
        EXPECT_EQ(captured_out(*stopped).find("VORN_PID"), std::string::npos);
        EXPECT_EQ(captured_out(*stopped), without_cr(ssh.out.substr(0, ssh.out.find("out\n"))));
      }
    }
  }
}

}  // namespace
}  // namespace vorn::test
