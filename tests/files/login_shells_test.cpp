// The frame of vorn's scripts against login shells that talk: a welcome
// text in ~/.bashrc on both streams, an exit trap, a `cd` elsewhere, rbash, and shells
// that never run the script (a guard that exits, an `exec` of another shell, nologin,
// /bin/false). Each kind is a login user of its own, made by scripts/setup.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/random_id.hpp"
#include "engine/files/files.hpp"
#include "env/files_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

std::string mark(std::string_view token, std::string_view kind) {
  return "\x1E" + std::string(token) + std::string(kind);
}

TEST(ScriptFrame, TheAnswerIsWhatLiesBetweenItsMarks) {
  const std::string b = mark("tok", "B\n");
  struct Case {
    const char* what;
    std::string out, err;
    std::optional<std::uint32_t> channel_status;
    bool began;
    std::string want_out, want_err;
    std::optional<std::uint32_t> want_status;
    std::string shell_text;
  } cases[] = {
      {"text before and after, on both streams",
       "Welcome\n" + b + "answer\n" + mark("tok", "E3\n") + "bye\n",
       "note\n" + b + "err\n" + mark("tok", "E\n") + "bye2\n", 0, true, "answer\n", "err\n", 3,
       "Welcome\nbye\nnote\nbye2\n"},
      {"an answer without its last line feed", b + "x" + mark("tok", "E0\n"), "", 9, true, "x", "",
       0, ""},
      {"a script cut off: no end mark", "hi " + b + "partial", b, std::nullopt, true, "partial", "",
       std::nullopt, "hi "},
      {"another token's marks are answer", b + mark("other", "B\n") + mark("tok", "E0\n"), "", 0,
       true, mark("other", "B\n"), "", 0, ""},
      {"no begin mark: the shell ran nothing", "This account is currently not available.\n",
       "err\n", 1, false, "", "", 1, "This account is currently not available.\nerr\n"},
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

  // Input starts with a line the frame reads itself, before a sudo password too.
  auto plain = frame_script("cat", "", {}, true, "tok");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->stdin, "");
  auto fed = frame_script("cat", "data", {}, true, "tok");
  ASSERT_TRUE(fed.ok());
  EXPECT_EQ(fed->stdin, "exit\ndata");
  auto sudo = frame_script("cat", "", SudoContext{true, std::string("pw")}, true, "tok");
  ASSERT_TRUE(sudo.ok());
  EXPECT_EQ(sudo->stdin, "exit\npw\n");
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

// The script's own output, error and status, whatever the shell prints around it, in
// the login folder. Shells that never run it are an error with their words, and input
// never reaches a shell the start-up files put in the login shell's place.
TEST(ScriptFrame, LoginShellsThatTalkOrRunNothing) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  for (const char* user : {"vornrcwelcome", "vornrctrap", "vornrccd", "vornrbash"}) {
    SCOPED_TRACE(user);
    run_as(env, *sshd, user, [&](PooledConn conn) -> asio::awaitable<void> {
      auto running = run_remote_script(conn, "cat; echo e >&2; pwd; exit 3", "in\n", 30s);
      RunOutcome out = value_or_fail(co_await std::move(running));
      EXPECT_EQ(out.stdout, "in\n" + home_of(user) + "\n");
      EXPECT_EQ(out.stderr, "e\n");
      EXPECT_EQ(out.exit_status, 3u);
    });
  }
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
