// The frame of vorn's scripts against login shells that talk: a welcome
// text in ~/.bashrc on both streams, an exit trap, a `cd` elsewhere, rbash, and shells
// that never run the script (a guard that exits, an `exec` of another shell, nologin,
// /bin/false). Each kind is a login user of its own, made by scripts/setup.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/random_id.hpp"
#include "engine/exec/exec_wrappers.hpp"
#include "engine/files/files.hpp"
#include "env/files_env.hpp"
#include "harness/process_run.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

std::string mark(std::string_view token, std::string_view kind) {
  return "\x1E" + std::string(token) + std::string(kind);
}

TEST(ScriptFrame, TheAnswerIsWhatLiesBetweenItsMarks) {
  const std::string b = mark("tok", "B\n"), e3 = mark("tok", "E3\n");
  const std::string eb = mark("tok", "b\n"), ee = mark("tok", "e\n");
  struct Case {
    const char* what;
    std::string out, err;
    std::optional<std::uint32_t> channel_status;
    bool began;
    std::string want_out, want_err;
    std::optional<std::uint32_t> want_status;
    std::string shell_text;
  } cases[] = {
      {"text before and after, on both streams", "Welcome\n" + b + "answer\n" + e3 + "bye\n",
       "note\n" + eb + "err\n" + ee + "bye2\n", 0, true, "answer\n", "err\n", 3,
       "Welcome\nbye\nnote\nbye2\n"},
      {"an answer without its last line feed", b + "x" + mark("tok", "E0\n"), "", 9, true, "x", "",
       0, ""},
      {"a script cut off: no end mark", "hi " + b + "partial", eb, std::nullopt, true, "partial",
       "", std::nullopt, "hi "},
      {"another token's marks are answer", b + mark("other", "B\n") + mark("tok", "E0\n"), "", 0,
       true, mark("other", "B\n"), "", 0, ""},
      {"no begin mark: the shell ran nothing", "This account is currently not available.\n",
       "err\n", 1, false, "", "", 1, "This account is currently not available.\nerr\n"},
      // Start-up files that joined the streams (`exec 2>&1`): the frame then sends
      // the error text after the answer, on the same stream.
      {"joined: the error text follows the answer",
       "Welcome\nNotice\n" + b + "answer\n" + e3 + eb + "No such file\n" + ee + "bye\n", "", 0,
       true, "answer\n", "No such file\n", 3, "Welcome\nNotice\nbye\n"},
      {"joined the other way: everything on standard error", "",
       "Welcome\n" + b + "answer\n" + e3 + eb + "err\n" + ee, 0, true, "answer\n", "err\n", 3,
       "Welcome\n"},
      // Streams joined where the frame could not tell: no mark of its own is answer.
      {"joined unseen: marks of the error stream inside the answer",
       b + eb + "answer\nerr\n" + e3 + ee, "", 0, true, "answer\nerr\n", "", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOutcome out;
    out.stdout = c.out;
    out.stderr = c.err;
    out.exit_status = c.channel_status;
    const FramedAnswer a = take_framed_answer(out, "tok");
    EXPECT_EQ(a.began, c.began);
    EXPECT_EQ(out.stdout, c.want_out);
    EXPECT_EQ(out.stderr, c.want_err);
    EXPECT_EQ(out.exit_status, c.want_status);
    EXPECT_EQ(a.shell_text, c.shell_text);
  }

  // Input starts with a line sent at once; the rest, from the token's line on, waits
  // for the begin mark. A sudo password comes after the token's line too.
  auto plain = frame_script("cat", "", {}, true, "tok");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->stdin, "");
  EXPECT_EQ(plain->at_once, 0u);
  EXPECT_EQ(plain->begin_mark, b);
  auto fed = frame_script("cat", "data", {}, true, "tok");
  ASSERT_TRUE(fed.ok());
  EXPECT_EQ(fed->stdin, "exit\ntok\ndata");
  EXPECT_EQ(fed->at_once, 5u);
  auto sudo = frame_script("cat", "", SudoContext{true, std::string("pw")}, true, "tok");
  ASSERT_TRUE(sudo.ok());
  EXPECT_EQ(sudo->stdin, "exit\ntok\npw\n");
  EXPECT_EQ(sudo->at_once, 5u);
  EXPECT_EQ(sudo->secrets, std::vector<std::string>{"pw"});

  const Error refused = login_shell_ran_nothing("web1", 1u, "  This account\nis off.\n");
  EXPECT_EQ(refused.message,
            "the login shell on web1 ran no command: it answered \"This account is off.\" "
            "(exit 1)");
  EXPECT_EQ(refused.hint,
            "the account's shell refuses commands (such as /usr/sbin/nologin or /bin/false): give "
            "it a shell that runs them (as root: `chsh -s /bin/bash USER`), or log in to web1 as "
            "another user");
  const Error ended = login_shell_ran_nothing("web1", 0u, "");
  EXPECT_EQ(ended.message,
            "the login shell on web1 ran no command: it ended without a word (exit 0)");
  EXPECT_EQ(ended.hint,
            "the account's start-up files end the shell before a command runs (an `exit` or "
            "`exec` in ~/.bashrc, ~/.zshenv or ~/.profile): let them `return` early when the shell "
            "is not interactive");
}

// The frame's text in each shell that may run it, as sshd starts the login shell
// (`SHELL -c TEXT`), with its standard error apart and joined to standard output as
// `exec 2>&1` in a start-up file leaves it: the answer, the error text apart from it
// (a missing file must still read as one) and the status, either way. Under fish and
// tcsh the frame runs in the POSIX shell the wrapper picks.
TEST(ScriptFrame, EveryLoginShellKeepsTheErrorTextApartOnJoinedStreams) {
  TempDir dir;
  const std::string input = (dir / "in").string();
  struct Shell {
    const char* path;
    std::vector<std::string> argv;
  } shells[] = {
      {"/bin/bash", {"/bin/bash"}},         {"/usr/bin/dash", {"/usr/bin/dash"}},
      {"/usr/bin/zsh", {"/usr/bin/zsh"}},   {"/usr/bin/busybox", {"/usr/bin/busybox", "sh"}},
      {"/usr/bin/fish", {"/usr/bin/fish"}}, {"/usr/bin/tcsh", {"/usr/bin/tcsh"}},
      {"/bin/rbash", {"/bin/rbash"}},
  };
  for (const Shell& sh : shells) {
    if (!std::filesystem::exists(sh.argv.front())) {
      ADD_FAILURE() << sh.argv.front() << " is missing: run scripts/setup";
      continue;
    }
    for (bool joined : {false, true}) {
      SCOPED_TRACE(std::string(sh.path) + (joined ? ", joined" : ", apart"));
      const std::string token = random_id(16);
      auto framed =
          frame_script("cat; echo e >&2; cat /vorn-missing-file; exit 3", "in\n", {}, false, token);
      ASSERT_TRUE(framed.ok());
      std::ofstream(input, std::ios::binary) << framed->stdin;
      std::vector<std::string> argv = {
          "env",
          "SHELL=" + std::string(sh.path),
          "/bin/sh",
          "-c",
          std::string("f=$1; shift; exec \"$@\" <\"$f\"") + (joined ? " 2>&1" : ""),
          "sh",
          input};
      argv.insert(argv.end(), sh.argv.begin(), sh.argv.end());
      argv.push_back("-c");
      argv.push_back(wrap_remote_command(framed->command, false, "pidtok", true));
      const ProgramRun run = run_program(argv);
      RunOutcome out;
      out.stdout = run.out;
      out.stderr = run.err;
      out.exit_status = static_cast<std::uint32_t>(run.exit_code);
      EXPECT_TRUE(parse_pty_pid_line(out.stdout, "pidtok")) << out.stdout;
      const FramedAnswer a = take_framed_answer(out, token);
      EXPECT_TRUE(a.began) << a.shell_text;
      EXPECT_EQ(out.stdout, "in\n");
      EXPECT_EQ(out.stderr, "e\ncat: /vorn-missing-file: No such file or directory\n");
      EXPECT_EQ(out.exit_status, 3u);
      EXPECT_EQ(remote_file_error("read", "f", out, false).code, ErrorCode::kNotFound);
    }
  }
}

// Each shell's own words for a program it cannot find name the program; other
// complaints, and a path that was not found, name none.
TEST(ScriptFrame, AMissingProgramIsNamedInEveryShellsWords) {
  for (const std::vector<std::string>& shell :
       std::vector<std::vector<std::string>>{{"/bin/bash"},
                                             {"/usr/bin/dash"},
                                             {"/usr/bin/zsh"},
                                             {"/usr/bin/busybox", "sh"},
                                             {"/usr/bin/fish"},
                                             {"/usr/bin/tcsh"},
                                             {"/bin/rbash"}}) {
    SCOPED_TRACE(shell.front());
    std::vector<std::string> argv = {"env", "PATH=/nonexistent"};
    argv.insert(argv.end(), shell.begin(), shell.end());
    argv.insert(argv.end(), {"-c", "vorn-no-such-tool x"});
    const ProgramRun run = run_program(argv);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(missing_program(run.err), "vorn-no-such-tool") << run.err;
  }
  for (const char* other :
       {"cat: /x: No such file or directory", "sh: 1: ./run.sh: not found",
        "bash: /opt/x: No such file or directory", "grep: pattern not found", "",
        "sh: 1: cannot open f: No such file", "bash: line 1: ./x: command not found"}) {
    EXPECT_EQ(missing_program(other), std::nullopt) << other;
  }
  const Error e = missing_program_error("web1", "tr");
  EXPECT_EQ(e.code, ErrorCode::kRemote);
  EXPECT_EQ(e.message, "web1 has no `tr` on its PATH");
  EXPECT_EQ(e.hint,
            "install tr on web1, or add the folder that holds it to the PATH in the account's "
            "start-up files (~/.profile, ~/.bashrc); `vorn exec web1 command -v tr` shows what "
            "that PATH finds");
}

// The script's own output, error and status, whatever the shell prints around it, in
// the login folder. Shells that never run it are an error with their words, and input
// never reaches a shell the start-up files put in the login shell's place.
TEST(ScriptFrame, LoginShellsThatTalkOrRunNothing) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  // Streams joined by ~/.bashrc, 100 KiB of start-up text on each, a ~/.bashrc that
  // reads standard input, and one without tr on its PATH change none of it.
  for (const char* user : {"vornrcwelcome", "vornrctrap", "vornrccd", "vornrbash", "vornrcjoin",
                           "vornrcloud", "vornrcread", "vornrcnotr"}) {
    SCOPED_TRACE(user);
    run_as(env, *sshd, user, [&](PooledConn conn) -> asio::awaitable<void> {
      auto running = run_remote_script(conn, "cat; echo e >&2; pwd; exit 3", "in\n", 30s);
      RunOutcome out = value_or_fail(co_await std::move(running));
      EXPECT_EQ(out.stdout, "in\n" + home_of(user) + "\n");
      EXPECT_EQ(out.stderr, "e\n");
      EXPECT_EQ(out.exit_status, 3u);
    });
  }
  // A program the host lacks is named, never blamed on the start-up files.
  run_as(env, *sshd, "vornrcnotr", [&](PooledConn conn) -> asio::awaitable<void> {
    auto checked = run_remote_script_checked(conn, "echo a | tr a b", 30s);
    auto r = co_await std::move(checked);
    EXPECT_EQ(r.ok() ? Error(ErrorCode::kInternal, "ran") : r.error(),
              missing_program_error(conn->alias, "tr"));
    auto running = run_file_script(conn, "read f", "tr a b < /etc/hostname", "", {});
    RunOutcome out = value_or_fail(co_await std::move(running));
    EXPECT_EQ(remote_file_error("read", "f", out, false, conn->alias).message,
              "read f: " + conn->alias + " has no `tr` on its PATH");
  });
  struct Silent {
    const char* user;
    std::uint32_t status;
    std::string said;
  } silent[] = {{"vornrcexit", 0, ""},
                {"vornrcexec", 0, ""},
                {"vornnologin", 1, "This account is currently not available."},
                {"vornfalse", 1, ""}};
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  for (const Silent& s : silent) {
    SCOPED_TRACE(s.user);
    const std::string ran = (dir / s.user).string();
    run_as(env, *sshd, s.user, [&](PooledConn conn) -> asio::awaitable<void> {
      auto running = run_remote_script(conn, "cat > /dev/null", "touch " + ran + "\n", 30s);
      auto out = co_await std::move(running);
      EXPECT_FALSE(out.ok());
      if (!out.ok()) {
        EXPECT_EQ(out.error(), login_shell_ran_nothing(conn->alias, s.status, s.said));
      }
    });
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the input ran as commands";
  }
}

// File commands on those shells: reads give the file, edits edit, a relative path is
// in the login folder (as over SFTP) whatever folder ~/.bashrc went to, a write that a
// shell never ran is no success, and a backup that cannot be made names --no-backup.
TEST(FileOps, LoginShellsThatTalkOrRunNothing) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  const std::string name = "vorn-shell-" + random_id(8) + ".txt";
  for (const char* user : {"vornrcwelcome", "vornrctrap", "vornrccd"}) {
    SCOPED_TRACE(user);
    const std::string file = home_of(user) + "/" + name;
    run_as(env, *sshd, user, [&](PooledConn conn) -> asio::awaitable<void> {
      auto writing = write_remote_file(name, "a\nb\n", conn, {}, {});
      value_or_fail(co_await std::move(writing));
      EXPECT_EQ(read_file(file), "a\nb\n");
      auto reading = read_remote_file(conn, name, std::nullopt, std::nullopt, std::nullopt, {});
      FileContent fc = value_or_fail(co_await std::move(reading));
      EXPECT_EQ(fc.content, "     1\ta\n     2\tb\n");
      EXPECT_EQ(fc.total_lines, 2u);
      EditRequest change;
      change.path = name;
      change.old_text = "b";
      change.new_text = "c";
      auto editing = edit_remote_file(conn, std::move(change), {}, {});
      value_or_fail(co_await std::move(editing));
      EXPECT_EQ(read_file(file), "a\nc\n");
    });
    std::filesystem::remove(file);
  }

  run_as(env, *sshd, "vornrcexit", [&](PooledConn conn) -> asio::awaitable<void> {
    auto writing = write_remote_file(name, "hi", conn, {}, {});
    auto w = co_await std::move(writing);
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(std::filesystem::exists(home_of("vornrcexit") + "/" + name));
  });

  // vornrohome's home is root's: no ~/.vorn for the backup.
  UserDir dir("vornrohome");
  dir.put("f", "old\n");
  run_as(env, *sshd, "vornrohome", [&](PooledConn conn) -> asio::awaitable<void> {
    auto backed = write_remote_file(dir / "f", "new\n", conn, WriteOptions{.backup = true}, {});
    auto w = co_await std::move(backed);
    const Error e = w.ok() ? Error(ErrorCode::kInternal, "written") : w.error();
    EXPECT_EQ(e.code, ErrorCode::kRemote);
    EXPECT_EQ(e.message,
              "write " + dir / "f" + ": the old content could not be backed up in " +
                  home_of("vornrohome") + "/.vorn/backups (mkdir: cannot create directory '" +
                  home_of("vornrohome") + "/.vorn': Permission denied); nothing was written");
    EXPECT_EQ(e.hint,
              "write it without a backup with --no-backup, or make that folder writable on the "
              "host");
    EXPECT_EQ(read_file(dir / "f"), "old\n");
    auto plain = write_remote_file(dir / "f", "new\n", conn, {}, {});
    value_or_fail(co_await std::move(plain));
    EXPECT_EQ(read_file(dir / "f"), "new\n");
  });
}

TEST(FileWrite, DoneOnlyWhenTheHostConfirmsTheBytes) {
  const std::string sha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  EXPECT_TRUE(write_confirmed("5 " + sha, 5, sha));
  EXPECT_TRUE(write_confirmed("5 -", 5, sha));  // no hash tool on the host
  EXPECT_FALSE(write_confirmed(std::nullopt, 5, sha));
  EXPECT_FALSE(write_confirmed("4 " + sha, 5, sha));
  EXPECT_FALSE(write_confirmed("5 " + std::string(64, '0'), 5, sha));
  EXPECT_FALSE(write_confirmed("5", 5, sha));
}

}  // namespace
}  // namespace vorn::test
