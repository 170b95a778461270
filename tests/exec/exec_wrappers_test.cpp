// The wrappers' own rules. What they do in real login shells is tested over SSH in
// remote_shells_test.cpp.

#include "engine/exec/exec_wrappers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "harness/process_run.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

// csh ends a word at a line feed and expands "!" even inside single quotes, so the text
// must hold neither, nor other controls but tab and the four placeholders, whatever
// the command; and it carries the command once: one argument may hold 128 KiB on
// Linux, and a second copy would halve what a command may hold.
TEST(WrapRemoteCommand, OneCopyOfTheCommandAndNothingCshWouldChange) {
  const std::string big(100000, 'x');
  for (bool pty : {false, true}) {
    for (const std::string& command :
         {std::string("echo \"$x\"\t$((1+2))"), std::string("echo 'a'!"), std::string("a\\b\nc\n"),
          std::string("echo \x01\x7F\r"), std::string(""), ": " + big, ": '" + big + "'",
          ": \x02" + big}) {
      const std::string text = wrap_remote_command(command, pty, "t0ken");
      const auto bad = std::find_if(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '!' || byte == 0x7F || (byte < 0x20 && c != '\t' && (byte < 1 || byte > 4));
      });
      EXPECT_EQ(bad, text.end()) << "byte " << static_cast<int>(*bad) << " in the text for "
                                 << command.substr(0, 20);
      EXPECT_LT(text.size(), command.size() + 2000) << command.substr(0, 20);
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
  const std::string p = "\x1EVORN_PID=tok:";
  struct Case {
    std::string in;
    std::optional<std::uint32_t> pid;
    std::string rest;
  } cases[] = {
      {p + "4242\nhello", 4242, "hello"},
      {p + " 17 \n", 17, ""},
      {p + "+17\nx", 17, "x"},
      {p + "4294967295\n", 4294967295u, ""},
      {p + "abc\nx", std::nullopt, "x"},
      {p + "4294967296\nx", std::nullopt, "x"},
      {p + "-5\nx", std::nullopt, "x"},
      {p + "\nx", std::nullopt, "x"},
      // 1 and 0 would turn the kill into `kill -TERM -1`: every process of the user.
      {p + "1\nx", std::nullopt, "x"},
      {p + "0\nx", std::nullopt, "x"},
      {p + "4\xFF\nx", std::nullopt, "x"},
      // Left alone: no line feed yet, no marker, another run's token.
      {p + "42", std::nullopt, p + "42"},
      {"VORN_PID=tok:42\nx", std::nullopt, "VORN_PID=tok:42\nx"},
      {"\x1EVORN_PID=42\nx", std::nullopt, "\x1EVORN_PID=42\nx"},
      {"\x1EVORN_PID=other:42\nx", std::nullopt, "\x1EVORN_PID=other:42\nx"},
      // Start-up files print before the line: it is found after their text,
      // with or without a line end of theirs, and only the first one is taken.
      {"Welcome to this box\n" + p + "42\nout\n", 42, "Welcome to this box\nout\n"},
      {"no line end" + p + "42\n", 42, "no line end"},
      {"a\n" + p + "42\n" + p + "43\n", 42, "a\n" + p + "43\n"},
      {"\x1EVORN_PID=other:7\n" + p + "42\n", 42, "\x1EVORN_PID=other:7\n"},
  };
  for (Case& c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(parse_pty_pid_line(buf, "tok"), c.pid) << c.in;
    EXPECT_EQ(buf, c.rest) << c.in;
  }
}

// Standard output as it arrives, cut into chunks at every point: the line is found
// however much text comes first (start-up files print hundreds of KiB), what is no
// line goes on unchanged, and only the bytes that may begin the line wait.
TEST(PidLineCutter, FindsTheLineInAnyChunkingAfterAnyAmountOfText) {
  const std::string p = "\x1EVORN_PID=tok:";
  const std::string big(300 * 1024, 'w');
  struct Case {
    const char* what;
    std::string stream;
    std::optional<std::uint32_t> pid;
    std::string output;
  } cases[] = {
      {"first", p + "4242\nout\n", 4242, "out\n"},
      {"after 300 KiB of start-up text", big + "\n" + p + "77\nout", 77, big + "\nout"},
      {"after another run's line and a lone separator byte",
       "\x1EVORN_PID=other:5\n\x1E" + p + "9\nx", 9, "\x1EVORN_PID=other:5\n\x1Ex"},
      {"never printed", "nologin says no\n", std::nullopt, "nologin says no\n"},
      {"a prefix without a line end", "a" + p + "12", std::nullopt, "a" + p + "12"},
      {"a prefix with too long a text after it", p + std::string(40, '1') + "\nx", std::nullopt,
       p + std::string(40, '1') + "\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole, byte by byte near the line, and in two pieces at each point near it.
    std::vector<std::vector<std::size_t>> cuttings = {{}};
    const std::size_t at = c.stream.find('\x1E');
    std::vector<std::size_t> bytes;
    for (std::size_t i = at == std::string::npos ? 0 : at; i < c.stream.size() && bytes.size() < 60;
         ++i) {
      bytes.push_back(i);
    }
    cuttings.push_back(bytes);
    for (std::size_t i : bytes) cuttings.push_back({i});
    for (const auto& cuts : cuttings) {
      PidLineCutter cutter("tok");
      std::string out;
      std::size_t from = 0;
      for (std::size_t cut : cuts) {
        if (cut <= from) continue;
        cutter.take(std::string_view(c.stream).substr(from, cut - from), out);
        from = cut;
      }
      cutter.take(std::string_view(c.stream).substr(from), out);
      // All that can be output before the end goes on before it.
      if (c.pid) {
        EXPECT_TRUE(cutter.judged());
        EXPECT_EQ(out, c.output);
      }
      cutter.finish(out);
      EXPECT_EQ(cutter.pid(), c.pid);
      EXPECT_EQ(out, c.output);
    }
  }
}

// The kill says "gone" only once a check that ran found no process of the group: on a
// host whose check cannot run (here: no ps) it says nothing and exits 2. It exited 0,
// "verified", there (rbash refused the check's redirections the same way).
TEST(KillScript, GoneOnlyWhenTheCheckRan) {
  // A pid that just ended, reaped: no process has it as its group.
  const test::ProgramRun ended = test::run_program({"sh", "-c", "echo $$"});
  ASSERT_EQ(ended.exit_code, 0);
  const auto pid = static_cast<std::uint32_t>(std::stoul(ended.out));
  const std::string script = kill_script(pid, "t0ken");
  test::TempDir no_ps;
  for (const char* tool : {"awk", "sleep"}) {
    std::filesystem::create_symlink(std::string("/usr/bin/") + tool, no_ps / tool);
  }
  struct Case {
    std::string path;
    int status;
    std::string out;
  } cases[] = {{"/usr/bin:/bin", 0, kill_confirmation("t0ken")}, {no_ps.str(), 2, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const test::ProgramRun run =
        test::run_program({"env", "PATH=" + c.path, "/bin/sh", "-c", script});
    EXPECT_EQ(run.exit_code, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

}  // namespace
}  // namespace vorn
