// The session's output processing, judgement and answers on a core fed by hand: no
// shell, time as an argument.

#include <sys/stat.h>
#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ipc/record_codec.hpp"
#include "core/json/writer.hpp"
#include "core/regex.hpp"
#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "engine/session/markers.hpp"
#include "engine/session/observation.hpp"
#include "engine/session/session_output.hpp"
#include "engine/session/session_table.hpp"
#include "engine/session/shell_session.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

const std::string kMark0 = "\x1b]6973;P;0\x07";

std::string marker_output(const std::string& id, const std::string& body, int status) {
  return "__VORN_B_" + id + "\r\n" + body + "\r\n__VORN_E_" + id + "_" + std::to_string(status) +
         "\r\n";
}

struct Fixture {
  SessionClock::time_point t0 = SessionClock::now();
  SessionCore core{24, 80, std::nullopt, t0};
  SessionIdentity id{.id = "sabcde", .host = "web1"};

  std::optional<std::string> feed(std::string_view bytes, SessionClock::duration at = 0ms) {
    return process_output(core, bytes, t0 + at);
  }
  void start_run(const std::string& run_id, const std::string& agent = "a") {
    core.input_pos = core.end_pos();
    agent_view(core, agent).read_pos = core.input_pos;
    core.line_typed = true;
    core.pending_run = PendingRun::make(run_id, agent);
  }
};

TEST(SessionOutput, RunMarkersSplitAtEveryByteGiveOutputAndStatus) {
  const std::string stream =
      "$ echo typed\r\n" + marker_output("k3m9pq2x", "hello\r\nworld", 7) + kMark0 + "$ ";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Fixture f;
    f.start_run("k3m9pq2x");
    f.feed(stream.substr(0, cut));
    f.feed(stream.substr(cut));
    ASSERT_TRUE(f.core.pending_run && f.core.pending_run->end) << "cut " << cut;
    CollectedOutput got = collect_output(f.core, "a");
    EXPECT_EQ(got.output, "hello\nworld") << "cut " << cut;
    EXPECT_EQ(got.exit_code, 7);
    EXPECT_TRUE(got.completed);
    EXPECT_FALSE(f.core.pending_run) << "the starting agent consumes the run";
    EXPECT_TRUE(f.core.prompt_seen && !f.core.line_typed);
  }
}

// What a bash session prints from its start to the end of its first run, at the cuts
// where one read ends and the next begins: whatever the session answers at any cut,
// nothing of vorn's own (markers, the echo of the hook line, run line or locale switch)
// is in it, neither in the output nor in the current line nor on the screen.
TEST(SessionOutput, NoAnswerShowsVornsOwnLinesWhereverAReadEnds) {
  const std::string prompt = "user@web1:~$ ";
  auto echo = [](std::string line) {
    line.pop_back();
    return line + "\r\n";
  };
  const std::string opening = "Welcome\r\n" + echo(install_prompt_hook()) +
                              echo(locale_switch_line("C.utf8")) + kMark0 + prompt +
                              echo(install_prompt_hook()) + kMark0 + prompt +
                              echo(locale_switch_line("C.utf8")) + kMark0 + prompt;
  std::string typed = session_run_line("ls / | head -1", "k3m9pq2x", false);
  typed.pop_back();
  const std::string run =
      typed + "\r\n" + marker_output("k3m9pq2x", "bin\r\n", 0) + kMark0 + prompt;
  auto check = [](const std::string& answer, const std::string& where) {
    for (std::string_view own : {"__VORN", "__vorn_p", "6973", "LC_ALL=C.utf8", "printf '"}) {
      EXPECT_EQ(answer.find(own), std::string::npos) << where << ": " << answer;
    }
  };
  for (std::uint16_t cols : {80, 33}) {
    for (std::size_t cut = 0; cut <= run.size(); ++cut) {
      const std::string where = std::to_string(cols) + " columns, cut " + std::to_string(cut);
      Fixture f;
      SessionCore core{24, cols, std::nullopt, f.t0};
      auto feed = [&](std::string_view bytes) { (void)process_output(core, bytes, f.t0); };
      feed(opening);
      core.input_pos = core.end_pos();
      agent_view(core, "a").read_pos = core.input_pos;
      core.line_typed = true;
      core.pending_run = PendingRun::make("k3m9pq2x", "a");
      core.pending_run->line = typed;
      feed(run.substr(0, cut));
      // The other agent reads what came so far; the one that started the run is given
      // it the way a run's answer is, ended or not.
      CollectedOutput other = collect_output(core, "b");
      check(json::to_compact(to_value(observe(f.id, core, "b", other.output, 300ms, other.exit_code,
                                              other.completed, f.t0 + 1ms))),
            where + " (another agent)");
      CollectedOutput got = collect_output(core, "a");
      check(json::to_compact(to_value(observe(f.id, core, "a", got.output, 150ms, got.exit_code,
                                              got.completed, f.t0 + 1ms))),
            where);
      check(json::to_compact(to_value(take_snapshot(f.id, core, f.t0 + 1ms))), where + " (screen)");
      check(session_screen_text(core), where + " (agent screen)");
      // The rest of the output: the run's remaining output arrives whole.
      feed(run.substr(cut));
      got = collect_output(core, "a");
      check(got.output, where + " (rest)");
      if (cut < run.find("bin")) {
        EXPECT_EQ(got.output, "bin\n") << where;
      }
    }
  }
}

// A reattached session takes what its pane printed since the last input as the output
// since the last input, as the reader would have had it: the noted run's markers give
// its end and status (whichever agent asks first is given them) or show it still
// running, other input counts from where it was typed, secret values are masked, and a
// run the pane no longer shows is not made up.
TEST(SessionOutput, PaneHistoryReadBackAtAReattachIsTheOutputSinceTheLastInput) {
  const std::string typed = "$ printf '%s_%s\\n' __VORN_B k3m9pq2x; eval 'x'\n";
  const struct {
    const char* what;
    PaneHistory history;
    bool at_prompt;
    std::string output;
    std::optional<std::int64_t> exit_code;
    bool still_running;
  } cases[] = {
      {"a run that ended while detached",
       {typed + "__VORN_B_k3m9pq2x\nfound-42\n\n__VORN_E_k3m9pq2x_7\n$ ", 0, "k3m9pq2x",
        "k3m9pq2x"},
       true,
       "found-42\n",
       7,
       false},
      {"a run that runs on",
       {typed + "__VORN_B_k3m9pq2x\npartial", 0, "k3m9pq2x", "k3m9pq2x"},
       false,
       "partial",
       std::nullopt,
       true},
      {"a line sent into the run, whose rows come first",
       {typed + "__VORN_B_k3m9pq2x\nname? bob\nhi bob\n\n__VORN_E_k3m9pq2x_0\n$ ",
        typed.size() + 24, std::nullopt, "k3m9pq2x"},
       true,
       "bob\nhi bob\n",
       0,
       false},
      {"a line sent at the prompt",
       {"old\n$ echo hi\nhi\n$ ", 6, std::nullopt, std::nullopt},
       true,
       "echo hi\nhi\n",
       std::nullopt,
       false},
      {"a secret value printed",
       {"$ cat key\nkey=s3cr3t!\n$ ", 2, std::nullopt, std::nullopt},
       true,
       "cat key\nkey=*******\n",
       std::nullopt,
       false},
      {"a run the pane no longer shows",
       {"$ ", 0, "k3m9pq2x", "k3m9pq2x"},
       true,
       "",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.core.set_secrets({"s3cr3t!"});
    f.core.prompt_seen = true;
    f.core.line_typed = !c.at_prompt;
    restore_pane_history(f.core, c.history, c.at_prompt);
    EXPECT_EQ(f.core.run_in_flight(), c.still_running);
    EXPECT_EQ(f.core.transcript_pos, f.core.end_pos()) << "the transcript has it already";
    CollectedOutput got = collect_output(f.core, "any agent");
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.exit_code, c.exit_code);
    EXPECT_EQ(got.completed, c.exit_code.has_value());
    if (got.completed) {
      EXPECT_FALSE(f.core.pending_run) << "its end is reported once";
    }
  }
}

// A reattached session whose noted run ended while it was detached is at its shell's
// prompt as the pane's read-back marks say, from the reattach on: the output this daemon
// sees at once (the attach itself, the prompt redrawn after its resize) is no sign of a
// command running. Before, expect and read answered `running` for as long as that output
// was recent. Typing and the shell's next prompt mark bring the usual judgement back.
TEST(SessionOutput, AReattachedShellIsJudgedByThePanesReadBackMarks) {
  const std::string typed = "$ printf '%s_%s\\n' __VORN_B k3m9pq2x; eval 'x'\n";
  Fixture f;
  f.core.prompt_seen = true;
  restore_pane_history(
      f.core,
      {typed + "__VORN_B_k3m9pq2x\nMARK-Y\n\n__VORN_E_k3m9pq2x_7\n$ ", 0, "k3m9pq2x", "k3m9pq2x"},
      true);
  // The core was made at t0: whatever it has seen is as recent as can be.
  StateJudgement j = judge_state(f.core, 300ms, f.t0);
  EXPECT_EQ(j.state, SessionState::kWaitingInput);
  EXPECT_EQ(j.prompt, PromptKind::kShell);
  f.feed("\r\x1b[K$ ", 10ms);  // the prompt redrawn after the resize
  EXPECT_EQ(judge_state(f.core, 300ms, f.t0 + 20ms).state, SessionState::kWaitingInput);
  // A run typed and ended: its prompt mark is live again, and so is the quiet rule.
  f.start_run("p2p3p4p5");
  f.feed(marker_output("p2p3p4p5", "done", 0) + kMark0 + "$ ", 1s);
  EXPECT_EQ(judge_state(f.core, 300ms, f.t0 + 1s + 10ms).state, SessionState::kRunning);
  EXPECT_EQ(judge_state(f.core, 300ms, f.t0 + 1s + 200ms).state, SessionState::kWaitingInput);

  // A run that runs on in the pane is judged by its output, as before.
  Fixture running;
  running.core.prompt_seen = true;
  running.core.line_typed = true;
  restore_pane_history(running.core,
                       {typed + "__VORN_B_k3m9pq2x\npartial", 0, "k3m9pq2x", "k3m9pq2x"}, false);
  EXPECT_EQ(judge_state(running.core, 300ms, running.t0).state, SessionState::kRunning);
}

TEST(SessionOutput, AnotherAgentSeesTheRunWithoutConsumingIt) {
  Fixture f;
  f.start_run("aaaabbbb", "owner");
  (void)agent_view(f.core, "other");
  f.feed(marker_output("aaaabbbb", "out", 0) + kMark0);
  CollectedOutput other = collect_output(f.core, "other");
  EXPECT_EQ(other.output, "out");
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_TRUE(f.core.pending_run);
  EXPECT_EQ(collect_output(f.core, "other").output, "") << "its position stops at the end marker";
  EXPECT_EQ(collect_output(f.core, "owner").output, "out");
  EXPECT_FALSE(f.core.pending_run);
}

TEST(SessionOutput, InterruptedRunEndsAtThePromptMarkWith130) {
  Fixture f;
  f.start_run("cccc2222");
  f.feed("__VORN_B_cccc2222\r\nsleeping\r\n");
  f.core.interrupt_sent = true;
  f.feed("^C\r\n\x1b]6973;P;\x07$ ");
  ASSERT_TRUE(f.core.pending_run->end);
  EXPECT_EQ(f.core.pending_run->end->second, 130);
  EXPECT_EQ(f.core.events.back(), "command interrupted; the shell prompt is back");
}

TEST(SessionOutput, NestedShellExitEndsTheRunTypedInsideIt) {
  Fixture f;
  f.start_run("outer222");
  f.feed("__VORN_B_outer222\r\nroot# ");
  // The next run replaces the outer one, which waits for its end in the nested list.
  f.core.nested_runs.push_back("outer222");
  f.start_run("inner333");
  f.feed("__VORN_B_inner333\r\nlogout\r\n\r\n__VORN_E_outer222_0\r\n" + kMark0);
  ASSERT_TRUE(f.core.pending_run->end);
  EXPECT_EQ(f.core.pending_run->end->second, 0);
  EXPECT_TRUE(f.core.nested_runs.empty());
  EXPECT_EQ(f.core.events.back(),
            "the nested shell exited (status 0); back in the shell it was started from");
}

TEST(SessionOutput, SecretSplitAcrossChunksNeverReachesBufferTranscriptOrScreen) {
  test::TempDir dir;
  Fixture f;
  const std::string path = (dir.path() / "s1.log").string();
  std::error_code ec;
  f.core.transcript = os::File::open_append(path, ec);
  ASSERT_FALSE(ec);
  f.core.set_secrets({"hunter2-secret"});
  f.feed("token: hunter2-");
  f.feed("secret done\r\n$ ");
  f.feed(kMark0);
  transcript_note(f.core, "input ls");
  EXPECT_EQ(f.core.output.find("hunter2"), std::string::npos);
  EXPECT_NE(f.core.output.find("**************"), std::string::npos) << "one star per byte";
  std::string file;
  {
    std::ifstream in(path);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  EXPECT_NE(file.find("\r\n" + std::string(kRecordMark) + "input ls\r\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(session_screen_text(f.core).find("hunter2"), std::string::npos);
}

// What was typed into a session as a secret is masked wherever the session shows it
// again, as a stored secret is: the host's echo of it, a program printing it later, a
// value split between reads of the channel (its start waits in the answers until its
// rest has come), one the terminal wrapped onto the next row; in the answers, the
// screen, the current line and the transcript. No three bytes of it are ever shown.
TEST(SessionOutput, AWithheldValueIsMaskedWhereverTheSessionShowsIt) {
  const std::string value = "Q7vX9zKw2";
  struct Case {
    std::string what;
    std::vector<std::string> chunks;
  };
  std::vector<Case> cases = {
      {"the echo", {value + "\r\n"}},
      {"printed later", {"\r\n", "you typed: " + value + ", ok\r\n"}},
      {"in three reads", {"you typed: Q7v", "X9z", "Kw2\r\n"}},
      {"wrapped onto the next row", {std::string(75, 'x') + value + "\r\n"}},
      {"wrapped and split where it wraps", {std::string(75, 'x') + "Q7vX9", "zKw2\r\n"}},
  };
  for (std::size_t cut = 1; cut < value.size(); ++cut) {
    cases.push_back({"split after byte " + std::to_string(cut),
                     {"you typed: " + value.substr(0, cut), value.substr(cut) + "\r\n"}});
  }
  auto shows_part = [&](const std::string& text) {
    for (std::size_t i = 0; i + 3 <= value.size(); ++i) {
      if (text.find(value.substr(i, 3)) != std::string::npos) return true;
    }
    return false;
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    const std::string path = (dir.path() / "t.log").string();
    std::filesystem::remove(path);
    std::error_code ec;
    f.core.transcript = os::File::open_append(path, ec);
    ASSERT_FALSE(ec);
    f.feed("Password: ");
    f.core.withhold(value, f.core.end_pos());
    std::string reads;
    for (const std::string& chunk : c.chunks) {
      f.feed(chunk);
      const CollectedOutput got = collect_output(f.core, "a");
      reads += got.output;
      EXPECT_FALSE(shows_part(got.output)) << got.output;
      const std::string screen = session_screen_text(f.core);
      EXPECT_FALSE(shows_part(screen)) << screen;
      EXPECT_FALSE(shows_part(take_snapshot(f.id, f.core, f.t0).screen));
      const std::string line = judge_state(f.core, 0ms, f.t0).line;
      EXPECT_FALSE(shows_part(line)) << line;
    }
    EXPECT_FALSE(shows_part(f.core.output));
    // One star per byte; a start of one or two bytes is shown as it came.
    EXPECT_NE(reads.find(std::string(value.size() - 2, '*')), std::string::npos) << reads;
    EXPECT_NE(session_screen_text(f.core).find(kSecretMask), std::string::npos);
    f.feed("\x1b[A");  // the cursor back up onto the line that shows it
    EXPECT_FALSE(shows_part(judge_state(f.core, 0ms, f.t0).line))
        << judge_state(f.core, 0ms, f.t0).line;
    transcript_note(f.core, "end");
    std::ifstream in(path);
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    EXPECT_FALSE(shows_part(file)) << file;
  }
}

// Lines that scroll into the screen's history while a full-screen program draws on the
// main screen are shown to agents as the rows that scrolled off: a withheld value among
// them is masked, also where the terminal wrapped it from one history line into the
// next or from the history into the screen's first row.
TEST(SessionOutput, AWithheldValueIsMaskedInTheRowsThatScrolledOff) {
  const std::string value = "Q7vX9zKw2";
  for (std::size_t lines_after : {30, 24, 23}) {
    SCOPED_TRACE(lines_after);
    Fixture f;
    f.core.withhold(value, 0);
    f.core.tui_heuristic = true;
    (void)agent_view(f.core, "a");
    std::string out = std::string(75, 'x') + value + "\r\n";
    for (std::size_t i = 0; i < lines_after; ++i) out += "line " + std::to_string(i) + "\r\n";
    f.feed(out);
    const Observation o = observe(f.id, f.core, "a", "", 300ms, std::nullopt, false, f.t0 + 1s);
    const std::string shown = o.output + "\n" + o.screen.value_or("");
    for (std::size_t i = 0; i + 3 <= value.size(); ++i) {
      EXPECT_EQ(shown.find(value.substr(i, 3)), std::string::npos) << shown;
    }
    EXPECT_NE(shown.find(kSecretMask), std::string::npos) << shown;
  }
}

// A withheld input's values are its pieces between control characters (each line of
// an answer), white space trimmed, of at least 3 bytes as every masked value is: a
// value of one or two characters masked everywhere would garble the output. A value
// the session masks already is not added again, and the oldest goes past the bound.
TEST(SessionOutput, AWithheldInputsValuesAreItsPiecesOfThreeBytesOrMore) {
  const struct {
    const char* input;
    std::vector<std::string> values;
  } cases[] = {
      {"hunter22\r", {"hunter22"}},
      {"  spaced out \t", {"spaced out"}},
      {"ab", {}},
      {"abc", {"abc"}},
      {"one1\ntwo2\tthree3\x1b", {"one1", "two2", "three3"}},
      {"stored-pw", {}},
      {"\xe5\xaf\x86\xe7\xa0\x81", {"\xe5\xaf\x86\xe7\xa0\x81"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.core.set_secrets({"stored-pw"});
    f.core.withhold(c.input, 0);
    f.core.withhold(c.input, 0);
    EXPECT_EQ(f.core.withheld, c.values) << c.input;
    std::size_t longest = 9;
    for (const std::string& v : c.values) longest = std::max(longest, v.size());
    EXPECT_EQ(f.core.hold_back, longest) << c.input;
  }
  Fixture f;
  for (std::size_t i = 0; i < kMaxWithheldValues + 4; ++i)
    f.core.withhold("value-" + std::to_string(i), 0);
  EXPECT_EQ(f.core.withheld.size(), kMaxWithheldValues);
  EXPECT_EQ(f.core.withheld.front(), "value-4");
  EXPECT_EQ(f.core.secrets.size(), kMaxWithheldValues);
  f.feed("value-3 value-4\r\n");
  EXPECT_EQ(f.core.output, "value-3 *******\r\n");
}

// A short withheld value (a PIN, a three-digit code) that is also a run's exit status
// or part of its run id hides nothing of vorn's markers: the run still ends, with its
// status, while the command's own output shows the value masked.
TEST(SessionOutput, AWithheldValueNeverHidesARunsMarkers) {
  Fixture f;
  f.core.withhold("k3m9\r127", 0);
  f.start_run("k3m9pq2x");
  f.feed(marker_output("k3m9pq2x", "k3m9 said 127", 127) + kMark0 + "$ ");
  ASSERT_TRUE(f.core.pending_run && f.core.pending_run->end);
  const CollectedOutput got = collect_output(f.core, "a");
  EXPECT_EQ(got.output, "**** said ***");
  EXPECT_EQ(got.exit_code, 127);
  EXPECT_TRUE(got.completed);
}

// What becomes a withheld value without an agent naming it: input the host did not
// echo (its record withheld too), and an automatic answer to a password prompt; input
// the host echoed, and an answer to another prompt, are shown as they are.
TEST(SessionOutput, InputNotEchoedAndAnswersToPasswordPromptsAreMaskedLater) {
  const struct {
    const char* what;
    const char* prompt;
    std::optional<std::string> held;  // typed by a send, or else answered by the rule
    const char* after;
    bool masked;
  } cases[] = {
      {"hidden input", "Token: ", "Zq8Wn4Tt", "\r\n", true},
      {"echoed input", "$ ", "echo Zq8Wn4Tt", "echo Zq8Wn4Tt\r\n", false},
      {"an answer to a password prompt", "Password: ", std::nullopt, "\r\n", true},
      {"an answer to a question", "Continue? ", std::nullopt, "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto rule = Regex::compile("(Password|Continue)");
    ASSERT_TRUE(rule);
    f.core.responders.emplace_back("(Password|Continue)", std::move(*rule), "Zq8Wn4Tt", true);
    f.core.line_typed = true;
    const std::optional<std::string> answer = f.feed(c.prompt);
    if (c.held) {
      f.core.transcript_hold.emplace(f.core.end_pos(), *c.held, "input shown", "input withheld");
      f.feed(c.after);
      judge_held_input(f.core, true);
      end_transcript_hold(f.core, "input unjudged");
    } else {
      EXPECT_EQ(answer, "Zq8Wn4Tt\r");
      f.feed(c.after);
    }
    f.feed("later: Zq8Wn4Tt\r\n");
    EXPECT_EQ(f.core.output.find("later: ********\r\n") != std::string::npos, c.masked)
        << f.core.output;
  }
}

TEST(SessionOutput, TranscriptHoldsBackTheLongestSecretUntilANote) {
  test::TempDir dir;
  Fixture f;
  const std::string path = (dir.path() / "t.log").string();
  std::error_code ec;
  f.core.transcript = os::File::open_append(path, ec);
  f.core.set_secrets({"123456789012"});
  f.feed("abcdef");
  auto file_text = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(file_text(), "");
  transcript_note(f.core, "n");
  EXPECT_EQ(file_text(), "abcdef\r\n" + std::string(kRecordMark) + "n\r\n");
}

// The output after a typed input waits for the input's note, which is known
// only once the host has shown whether it echoes; and a transcript stops taking output
// at its limit, saying so once, while notes go on.
TEST(SessionOutput, TranscriptWaitsForTheInputNoteAndStopsAtItsLimit) {
  test::TempDir dir;
  Fixture f;
  const std::string path = (dir.path() / "t.log").string();
  std::error_code ec;
  f.core.transcript = os::File::open_append(path, ec);
  auto file_text = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto note = [](std::string_view text) {
    return "\r\n" + std::string(kRecordMark) + std::string(text) + "\r\n";
  };
  f.feed("before\r\n");
  // Two characters: too short a value to be masked from then on, so that no output
  // waits for the rest of a secret still coming.
  f.core.transcript_hold.emplace(f.core.end_pos(), "ab", "input ab", "input [2 chars]");
  f.feed("after\r\n");
  (void)collect_output(f.core, "a");
  EXPECT_EQ(file_text(), "before\r\n");
  judge_held_input(f.core, true);
  end_transcript_hold(f.core, "input unjudged");
  EXPECT_EQ(file_text(), "before\r\n" + note("input [2 chars]") + "after\r\n");
  // The echo, once it comes, writes the note that shows the input, before the echo.
  f.core.transcript_hold.emplace(f.core.end_pos(), "ls -l", "input ls -l", "input [5 chars]");
  f.feed("ls");
  EXPECT_EQ(file_text(), "before\r\n" + note("input [2 chars]") + "after\r\n");
  f.feed(" -l\r\ntotal 0\r\n");
  EXPECT_EQ(file_text(), "before\r\n" + note("input [2 chars]") + "after\r\n" +
                             note("input ls -l") + "ls -l\r\ntotal 0\r\n");
  end_transcript_hold(f.core, "input unjudged");
  EXPECT_FALSE(f.core.transcript_hold);
  // Much output without the echo is not held back for long.
  {
    Fixture g;
    const std::string other = (dir.path() / "u.log").string();
    g.core.transcript = os::File::open_append(other, ec);
    g.core.transcript_hold.emplace(0, "hidden", "input hidden", "input [6 chars]");
    g.feed(std::string(70 * 1024, 'z'));
    std::ifstream in(other);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(text.starts_with(note("input [6 chars]") + "zzz")) << text.substr(0, 40);
  }

  f.core.transcript_limit = 64 * 1024;
  const std::string chunk = [] {
    std::string c;
    while (c.size() < 4096) c += "y\r\n";
    return c;
  }();
  for (int i = 0; i < 40; ++i) f.feed(chunk);
  transcript_note(f.core, "run echo later");
  f.feed("later\r\n");
  transcript_note(f.core, "detached");
  const std::string text = file_text();
  EXPECT_LT(text.size(), 64u * 1024 + 2 * chunk.size());
  const std::string cut = note(
      "transcript limit of 64 KiB reached: the session's output is no longer written here, notes "
      "still are");
  ASSERT_NE(text.find(cut), std::string::npos);
  EXPECT_EQ(text.find(cut), text.rfind(cut));
  EXPECT_TRUE(text.ends_with(cut + note("run echo later") + note("detached")))
      << text.substr(text.size() - 300);
}

std::string file_of(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A transcript its file refuses (no folder for it, as after a folder of the home went)
// keeps its newest output in memory, in order with the notes, and says so once: in the
// session's events and in what the transcript is said to lack. Once the file takes
// writes, what waited lands, and what did not fit in memory is a note where it went
// missing; at the session's end what is still refused is said as lost. Before, every
// byte written meanwhile was lost without a word.
TEST(SessionOutput, ATranscriptItsFileRefusesWaitsAndSaysWhatItLost) {
  test::TempDir dir;
  const std::string folder = (dir.path() / "sessions").string();
  const std::string path = folder + "/s1.log";
  const std::string refused = "write " + path + ": No such file or directory (os error 2)";
  auto note = [](std::string_view text) {
    return "\r\n" + std::string(kRecordMark) + std::string(text) + "\r\n";
  };
  auto has_event = [](const SessionCore& core, const std::string& text) {
    return std::count(core.events.begin(), core.events.end(), text);
  };
  {
    Fixture f;
    open_transcript(f.core, path);
    const std::string said = "the transcript " + path + " cannot be written (" + refused +
                             "): the session's newest output (up to 1024 KiB) waits in memory "
                             "until it can be";
    EXPECT_EQ(has_event(f.core, said), 1);
    f.feed("hello\r\n");
    transcript_note(f.core, "input ls");
    EXPECT_EQ(has_event(f.core, said), 1) << "said once while it stands";
    EXPECT_EQ(transcript_loss(f.core), "the transcript " + path + " cannot be written (" + refused +
                                           "): 0 bytes of output lost, " +
                                           std::to_string(7 + note("input ls").size()) +
                                           " waiting in memory");
    std::filesystem::create_directory(folder);
    f.feed("world\r\n");
    EXPECT_EQ(file_of(path), "hello\r\n" + note("input ls") + "world\r\n");
    EXPECT_EQ(has_event(f.core, "the transcript " + path + " is written again, nothing lost"), 1);
    EXPECT_EQ(transcript_loss(f.core), std::nullopt);
    std::filesystem::remove_all(folder);
  }
  {
    // More than memory keeps: the oldest part is lost, and the file says where.
    Fixture f;
    f.core.transcript_waiting_limit = 64 * 1024;
    open_transcript(f.core, path);
    const std::string chunk = std::string(4 * 1024 - 1, 'a') + "\n";
    for (int i = 0; i < 24; ++i) f.feed(chunk);
    std::filesystem::create_directory(folder);
    f.feed("end\n");
    const std::uint64_t lost = 24 * chunk.size() + 4 - 64 * 1024;
    const std::string text = file_of(path);
    const std::string gap = note(fmt::format(
        "{} bytes of this transcript were lost here: its file could not be written ({})", lost,
        refused));
    ASSERT_TRUE(text.starts_with(gap)) << text.substr(0, 200);
    EXPECT_EQ(text.size(), gap.size() + 64 * 1024);
    EXPECT_TRUE(text.ends_with(chunk + "end\n"));
    EXPECT_EQ(has_event(f.core, fmt::format("the transcript {} is written again; {} bytes of "
                                            "output from while it could not be were lost, as a "
                                            "note in it says",
                                            path, lost)),
              1);
    EXPECT_EQ(transcript_loss(f.core),
              fmt::format("the transcript {} lacks {} bytes of output, lost while its file could "
                          "not be written ({})",
                          path, lost, refused));
    std::filesystem::remove_all(folder);
  }
  {
    // The session ends while its file still refuses: what waited is lost, and said.
    Fixture f;
    open_transcript(f.core, path);
    f.feed("abc");
    finish_transcript(f.core);
    const std::string lacks = "the transcript " + path +
                              " lacks 3 bytes of this session's output: the session ended while "
                              "its file could not be written (" +
                              refused + ")";
    EXPECT_EQ(has_event(f.core, lacks), 1);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A disk that fills in the middle of a write takes part of it: the rest waits, and once
// there is room again the file holds every byte once, in order.
TEST(SessionOutput, ATranscriptCutShortByAFullDiskGoesOnWhereItStopped) {
  VORN_SMALL_DISK(disk, 256 * 1024);
  const std::string path = (disk->path() / "s1.log").string();
  const std::string spare = (disk->path() / "spare").string();
  test::write_file(spare, std::string(8192, 's'));
  Fixture f;
  open_transcript(f.core, path);
  disk->fill();
  std::filesystem::remove(spare);  // room for part of the next write
  std::string all;
  for (int i = 0; i < 64; ++i) {
    const std::string line = fmt::format("line {:04}", i) + std::string(1013, '.') + "\r\n";
    all += line;
    f.feed(line);
  }
  ASSERT_TRUE(f.core.transcript_error.has_value());
  EXPECT_NE(*f.core.transcript_error, "");
  EXPECT_GT(file_of(path).size(), 0u);
  EXPECT_LT(file_of(path).size(), all.size());
  disk->free_up();
  f.feed("after\r\n");
  EXPECT_EQ(file_of(path), all + "after\r\n");
  EXPECT_EQ(transcript_loss(f.core), std::nullopt);
}

// A full-screen program that ended without leaving the alternate screen (killed,
// or a stray escape) holds the session no longer once the shell's prompt mark comes, or
// the end marker of the run that started it, or a full reset.
TEST(SessionOutput, AFullScreenProgramThatDiedEndsAtThePromptTheRunsEndOrAReset) {
  Fixture f;
  f.core.prompt_seen = true;
  f.core.line_typed = true;
  f.feed("\x1b[?1049h\x1b[2J\x1b[Hvim's screen");
  ASSERT_TRUE(f.core.full_screen());
  ASSERT_TRUE(f.core.tui_reported);
  f.feed(kMark0 + "user@web1:~$ ", 10ms);
  EXPECT_FALSE(f.core.full_screen());
  EXPECT_FALSE(f.core.tui_reported);
  EXPECT_EQ(f.core.tui_spans.size(), 1u);
  EXPECT_TRUE(f.core.idle_at_mark());  // a run goes in
  EXPECT_EQ(judge_state(f.core, 300ms, f.t0 + 1s).state, SessionState::kWaitingInput);
  EXPECT_EQ(session_screen_text(f.core).substr(0, 12), "user@web1:~$");

  Fixture g;
  g.start_run("k3m9pq2x");
  g.feed("__VORN_B_k3m9pq2x\r\n\x1b[?1049h\x1b[2J\x1b[Hvim");
  ASSERT_TRUE(g.core.full_screen());
  g.feed("\r\n__VORN_E_k3m9pq2x_137\r\n");
  EXPECT_FALSE(g.core.full_screen());
  EXPECT_FALSE(g.core.tui_reported);
  ASSERT_TRUE(g.core.pending_run && g.core.pending_run->end);
  EXPECT_EQ(g.core.pending_run->end->second, 137);

  Fixture r;
  r.feed("\x1b[?1049h\x1b[2J\x1b[Hleft behind");
  ASSERT_TRUE(r.core.full_screen());
  r.feed("\033c$ ");
  EXPECT_FALSE(r.core.full_screen());
  EXPECT_FALSE(r.core.tui_reported);
}

// The terminal cuts rows at a resize and does not rewrap them, so the lines of
// vorn's own leave the screen and its history first: no cut can leave pieces of them that
// no longer read as vorn's. Before a program takes the alternate screen, the main screen
// loses them too (a resize while it runs cuts the main screen's rows).
TEST(SessionOutput, AResizeShowsNothingOfVornsOwnLines) {
  const std::string prompt = "user@web1:~$ ";
  auto typed = [](std::string line) {
    line.pop_back();
    return line + "\r\n";
  };
  auto run = [&](std::string_view command, std::string_view id, std::string_view output) {
    return typed(session_run_line(command, id, true)) + "__VORN_B_" + std::string(id) + "\r\n" +
           std::string(output) + "\r\n__VORN_E_" + std::string(id) + "_0\r\n" + kMark0 + prompt;
  };
  const std::string opening = "Welcome\r\n" + typed(install_prompt_hook()) + kMark0 + prompt;
  auto own_in = [](const std::string& text) {
    for (std::string_view own : {"__VORN", "__vorn_p", "6973", "printf '", "BASH_VERSION"}) {
      if (text.find(own) != std::string::npos) return true;
    }
    return false;
  };
  const struct {
    std::uint16_t rows, cols;
  } sizes[][3] = {
      {{24, 80}, {8, 40}, {24, 80}},
      {{8, 80}, {30, 40}, {30, 100}},  // the history gives lines back
      {{30, 120}, {5, 20}, {30, 120}},
  };
  for (const auto& steps : sizes) {
    Fixture f;
    SessionCore core{steps[0].rows, steps[0].cols, std::nullopt, f.t0};
    auto feed = [&](std::string_view bytes) { (void)process_output(core, bytes, f.t0); };
    feed(opening);
    for (const char* id : {"k3m9pq2x", "a2b3c4d5"}) {
      core.line_typed = true;
      core.pending_run = PendingRun::make(id, "a");
      feed(run("echo hello", id, "hello\r\n"));
      (void)collect_output(core, "a");
    }
    for (std::size_t i = 1; i < 3; ++i) {
      scrub_own_lines(core, true);
      core.screen.resize(steps[i].rows, steps[i].cols);
      const std::string screen = take_snapshot(f.id, core, f.t0).screen;
      const std::string where =
          std::to_string(steps[i].cols) + "x" + std::to_string(steps[i].rows) + ": " + screen;
      EXPECT_FALSE(own_in(screen)) << where;
      EXPECT_NE(screen.find("hello"), std::string::npos) << where;
      for (const std::string& line : core.screen.scrollback_lines(core.screen.history_size())) {
        EXPECT_FALSE(own_in(line)) << where << " history: " << line;
      }
    }
    // A run still typed after the resizes shows as its command after the prompt.
    core.line_typed = true;
    core.pending_run = PendingRun::make("q2w3e4r5", "a");
    feed(run("echo again", "q2w3e4r5", "again\r\n"));
    const std::string screen = take_snapshot(f.id, core, f.t0).screen;
    EXPECT_FALSE(own_in(screen)) << screen;
    EXPECT_NE(screen.find("echo again"), std::string::npos) << screen;
  }

  Fixture v;
  v.feed(opening);
  v.core.line_typed = true;
  v.core.pending_run = PendingRun::make("k3m9pq2x", "a");
  v.feed(typed(session_run_line("vim", "k3m9pq2x", true)) +
         "__VORN_B_k3m9pq2x\r\n\x1b[?1049h\x1b[2J\x1b[Hvim's screen");
  ASSERT_TRUE(v.core.screen.alt_screen());
  v.core.screen.resize(8, 30);
  v.feed("\x1b[?1049l\r\n__VORN_E_k3m9pq2x_0\r\n" + kMark0 + prompt);
  const std::string screen = take_snapshot(v.id, v.core, v.t0).screen;
  EXPECT_FALSE(own_in(screen)) << screen;
  EXPECT_NE(screen.find("user@web1:~$ vim"), std::string::npos) << screen;
}

TEST(SessionOutput, JudgementFollowsMarksQuietAndPrompts) {
  Fixture f;
  f.feed("$ " + kMark0);
  auto j = judge_state(f.core, 5s, f.t0 + 200ms);
  EXPECT_EQ(j.state, SessionState::kWaitingInput) << "a marked idle prompt needs 150 ms only";
  EXPECT_EQ(j.prompt, PromptKind::kShell);
  f.core.line_typed = true;
  f.feed("\r\nPassword: ", 1s);
  EXPECT_EQ(judge_state(f.core, 300ms, f.t0 + 1100ms).state, SessionState::kRunning);
  j = judge_state(f.core, 300ms, f.t0 + 2s);
  EXPECT_EQ(j.state, SessionState::kWaitingInput);
  EXPECT_EQ(j.prompt, PromptKind::kPassword);
  f.feed("\r\nbuilding...", 3s);
  EXPECT_EQ(judge_state(f.core, 300ms, f.t0 + 6s).state, SessionState::kQuiet);
  f.core.closed = true;
  EXPECT_EQ(judge_state(f.core, 300ms, f.t0 + 6s).state, SessionState::kExited);
}

TEST(SessionOutput, SudoFillOnceThenDisabledAfterRejection) {
  Fixture f;
  f.core.sudo_password = "pw123";
  f.core.line_typed = true;
  EXPECT_EQ(f.feed("[sudo] password for bob: "), "pw123\r");
  EXPECT_EQ(f.feed("\x1b[K"), std::nullopt) << "the same line is not answered twice";
  EXPECT_EQ(f.feed("\r\nSorry, try again.\r\n[sudo] password for bob: "), std::nullopt);
  EXPECT_TRUE(f.core.autofill_disabled);
  EXPECT_EQ(f.core.events.back(),
            "stored sudo password was rejected; auto-fill disabled for this session");
  EXPECT_EQ(f.feed("\r\n[sudo] password for bob: "), std::nullopt);
}

// sudo ends the hidden line as soon as it has read the password and prints its retry
// message only after checking it, so the two often arrive apart. The blank line between
// them is no prompt, even though the prompt line sits right above the cursor.
TEST(SessionOutput, SudoRejectionArrivingAfterItsOwnLineFeedIsNoSecondFill) {
  Fixture f;
  f.core.sudo_password = "pw123";
  f.core.line_typed = true;
  EXPECT_EQ(f.feed("[sudo] password for bob: "), "pw123\r");
  EXPECT_EQ(f.feed("\r\n"), std::nullopt);
  EXPECT_EQ(f.feed("Sorry, try again.\r\n"), std::nullopt);
  EXPECT_TRUE(f.core.autofill_disabled) << "the retry message alone disables the fill";
  EXPECT_EQ(f.feed("[sudo] password for bob: "), std::nullopt);
  EXPECT_EQ(std::count(f.core.events.begin(), f.core.events.end(), "sudo password auto-filled"), 1);
}

// sudo ends the hidden line as soon as it has read the password and only then checks
// it, which takes a while under load. The answered prompt sits right above the blank
// cursor row meanwhile, the line the judgement falls back to: it is no prompt waiting
// for input. A prompt nobody answered keeps that fallback, and so does one asked again.
TEST(SessionOutput, APromptAnsweredAutomaticallyIsNotJudgedWaitingWhileItsAnswerIsChecked) {
  struct Case {
    const char* name;
    bool sudo_password;
    std::vector<std::string> chunks;
    SessionState want;
    std::optional<PromptKind> prompt;
  };
  const std::vector<Case> cases = {
      {"sudo fill, only its line end since",
       true,
       {"[sudo] password for bob: ", "\r\n"},
       SessionState::kRunning,
       std::nullopt},
      {"rule answer, only its line end since",
       false,
       {"Passphrase for deploy: ", "\r\n"},
       SessionState::kRunning,
       std::nullopt},
      {"unanswered prompt, then a line end",
       false,
       {"Enter the name:", "\r\n"},
       SessionState::kWaitingInput,
       PromptKind::kInput},
      {"sudo fill, output since",
       true,
       {"[sudo] password for bob: ", "\r\n", "Enter the name:\r\n"},
       SessionState::kWaitingInput,
       PromptKind::kInput},
      {"sudo fill, asked again",
       true,
       {"[sudo] password for bob: ", "\r\n", "Sorry, try again.\r\n[sudo] password for bob: "},
       SessionState::kWaitingInput,
       PromptKind::kPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.sudo_password) f.core.sudo_password = "pw123";
    auto rule = Regex::compile("(?i)passphrase for");
    ASSERT_TRUE(rule);
    f.core.responders.emplace_back("(?i)passphrase for", std::move(*rule), "s3cret", true);
    f.core.line_typed = true;
    for (const std::string& chunk : c.chunks) f.feed(chunk);
    const StateJudgement j = judge_state(f.core, 400ms, f.t0 + 1s);
    EXPECT_EQ(j.state, c.want);
    EXPECT_EQ(j.prompt, c.prompt);
  }
}

TEST(SessionOutput, BarePasswordPromptIsFilledOnlyWhenSudoWasTyped) {
  Fixture f;
  f.core.sudo_password = "pw";
  EXPECT_EQ(f.feed("Password: "), std::nullopt);
  Fixture g;
  g.core.sudo_password = "pw";
  g.core.sudo_expected = true;
  EXPECT_EQ(g.feed("Password: "), "pw\r");
}

TEST(Observation, EventsReachEachAgentOnceAndHintsOncePerKind) {
  Fixture f;
  f.feed("Password: ");
  f.core.line_typed = true;
  (void)agent_view(f.core, "b");
  f.core.events.push_back("e1");
  Observation a = observe(f.id, f.core, "a", "", 300ms, std::nullopt, false, f.t0 + 2s);
  EXPECT_TRUE(a.events.empty()) << "a new agent gets no older events";
  Observation b = observe(f.id, f.core, "b", "x  \r\n\n\n", 300ms, std::nullopt, false, f.t0 + 2s);
  EXPECT_EQ(b.events, std::vector<std::string>{"e1"});
  EXPECT_EQ(b.output, "x\n");
  EXPECT_EQ(b.prompt, PromptKind::kPassword);
  ASSERT_TRUE(b.hint);
  EXPECT_TRUE(b.hint->starts_with("password requested"));
  Observation b2 = observe(f.id, f.core, "b", "", 300ms, std::nullopt, false, f.t0 + 3s);
  EXPECT_TRUE(b2.events.empty());
  EXPECT_FALSE(b2.hint);
  EXPECT_EQ(b2.state_basis, "prompt_heuristic");
}

TEST(Observation, JsonKeysInOrderWithOnlyWhatIsSet) {
  Observation o;
  o.session = "s";
  o.state = SessionState::kExited;
  o.state_basis = "output_activity";
  json::Value v = to_value(o);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "output", "state", "state_basis",
                                            "completion_verified", "current_line"}));
  o.exit_code = -1;
  o.completed = true;
  o.prompt = PromptKind::kShell;
  o.hint = "h";
  keys.clear();
  json::Value full = to_value(o);
  for (const auto& [k, _] : full.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "output", "state", "state_basis",
                                            "completion_verified", "prompt", "current_line",
                                            "exit_code", "completed", "hint"}));
}

TEST(RunGuard, RefusalsInOrder) {
  Fixture f;
  f.core.prompt_seen = true;
  struct Case {
    SessionState state;
    std::optional<PromptKind> prompt;
    bool pending;
    std::string message;
  };
  const Case cases[] = {
      {SessionState::kWaitingInput, PromptKind::kRepl, false,
       "the session is at a REPL prompt, not the shell"},
      {SessionState::kWaitingInput, PromptKind::kPassword, true,
       "the session is waiting for input (prompt=password)"},
      {SessionState::kRunning, std::nullopt, true, "previous command has not finished"},
      {SessionState::kQuiet, std::nullopt, false,
       "a command started with `session send` is still running (the shell prompt is not back)"},
  };
  for (const Case& c : cases) {
    auto r = session_run_guard(f.id, f.core, c.state, c.prompt, c.pending);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, c.message);
  }
  f.core.prompt_seen = false;
  EXPECT_FALSE(
      session_run_guard(f.id, f.core, SessionState::kWaitingInput, PromptKind::kInput, false));
  f.feed("\x1b[?1049h");
  auto r = session_run_guard(f.id, f.core, SessionState::kWaitingInput, PromptKind::kShell, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "a full-screen program is running, not the shell");
}

TEST(RunGuard, TimedOutWaitSaysWhatWasAwaited) {
  SessionIdentity id{.id = "s12345", .name = "db"};
  Observation o;
  mark_wait_timed_out(id, o, WaitSpec{.until = "re\"ady"}, 10'500ms);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.hint,
            "\"re\\\"ady\" did not appear within 10s (exit 124). `session wait db` keeps waiting");
  mark_wait_timed_out(id, o, WaitSpec{}, 500ms);
  EXPECT_EQ(o.hint,
            "the screen did not settle within 0s (exit 124). `session wait db` keeps waiting");
}

TEST(SessionInput, DescriptionWithholdsPasswordsAndSizesPastes) {
  Fixture f;
  f.core.set_secrets({"topsecret"});
  EXPECT_EQ(describe_input(f.core, "echo topsecret", false, std::nullopt, true, f.t0),
            "echo ****** [enter]");
  EXPECT_EQ(describe_input(f.core, "a\nb\n", true, std::nullopt, false, f.t0),
            "[paste: 4 chars, 2 lines]");
  EXPECT_EQ(describe_input(f.core, std::nullopt, false, "ctrl-c", false, f.t0), "[keys:ctrl-c]");
  f.feed("Password: ");
  EXPECT_EQ(describe_input(f.core, "hunter2", false, std::nullopt, true, f.t0),
            "[7 chars withheld: password prompt] [enter]");
  Fixture g;
  g.feed("Key material> ");
  EXPECT_EQ(describe_input(g.core, "OsslPhr4se77", false, std::nullopt, true, g.t0, true),
            "[12 chars withheld: not echoed] [enter]");
  EXPECT_EQ(input_size_label("ls", false, "ctrl-c", true), "[2 chars] [keys:ctrl-c] [enter]");
  EXPECT_EQ(input_size_label("a\nb", true, std::nullopt, false), "[paste: 3 chars]");
}

// Whether the host echoed what was typed, read from the output after the
// input alone: a terminal that shows nothing (or stars) for it has hidden it.
TEST(SessionInput, EchoIsLookedForInTheOutputAfterTheInput) {
  const struct {
    const char* before;
    const char* after;
    const char* text;
    bool echoed;
  } cases[] = {
      {"user@web1:~$ ", "ls -la\r\ntotal 0\r\n", "ls -la", true},
      {"Key material> ", "", "OsslPhr4se77", false},
      {"Enter PEM pass phrase:", "\r\nVerifying - Enter PEM pass phrase:", "OsslPhr4se77", false},
      {"Password: ", "********", "hunter22", false},
      {"OsslPhr4se77\r\nsecret? ", "\r\n", "OsslPhr4se77", false},         // before the input
      {"$ ", "echo wr\r\napped and more", "echo wrapped and more", true},  // wrapped
      {"$ ", "", "\tx", true},                                             // nothing to look for
      {"$ ", "", "   ", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.feed(c.before);
    const std::uint64_t mark = f.core.end_pos();
    f.feed(c.after);
    EXPECT_EQ(input_echoed(f.core, mark, c.text), c.echoed) << c.before << " | " << c.text;
  }
  // A secret value in the text is masked in its echo as in the text looked for, also
  // where the first 16 characters cut the value.
  for (const char* text : {"echo hunter22", "printf x%sx hunter22"}) {
    Fixture f;
    f.core.set_secrets({"hunter22"});
    f.feed("$ ");
    const std::uint64_t mark = f.core.end_pos();
    f.feed(std::string(text) + "\r\n");
    EXPECT_TRUE(input_echoed(f.core, mark, text)) << text;
  }
}

std::shared_ptr<ShellSession> bare_session(const std::string& id, std::optional<std::string> name) {
  SessionIdentity ident{.id = id, .name = std::move(name)};
  return std::make_shared<ShellSession>(ident, std::nullopt,
                                        std::make_unique<SessionCore>(24, 80, std::nullopt),
                                        nullptr, nullptr, 80, 24);
}

// A persistent session that leaves the table while its shell runs on in tmux (the
// housekeeping detached it, or it was gone too long) leaves what it withheld as secrets
// for the session that reattaches it, whose pane read-back still shows them; a plain or
// closed session leaves nothing, and the reattached session takes them over.
TEST(SessionTable, APersistentSessionLeavesItsWithheldValuesForItsReattachment) {
  auto session = [](const std::string& id, bool persistent, bool closed) {
    SessionIdentity ident{.id = id};
    if (persistent) ident.tmux = "vorn-" + id;
    auto s = std::make_shared<ShellSession>(ident, std::nullopt,
                                            std::make_unique<SessionCore>(24, 80, std::nullopt),
                                            nullptr, nullptr, 80, 24);
    s->core().withhold("Sw0rdfish1", 0);
    s->core().closed = closed;
    return s;
  };
  const struct {
    bool persistent;
    bool closed;
    bool kept;
  } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (const auto& c : cases) {
    ShellSessionTable table;
    auto s = session("s1", c.persistent, c.closed);
    ASSERT_TRUE(table.insert(s).ok());
    EXPECT_TRUE(table.withheld_of("s1").empty());
    table.remove("s1", s.get());
    EXPECT_EQ(table.withheld_of("s1"),
              c.kept ? std::vector<std::string>{"Sw0rdfish1"} : std::vector<std::string>{})
        << c.persistent << c.closed;
    table.insert_replacing(session("s1", c.persistent, false));
    EXPECT_TRUE(table.withheld_of("s1").empty());
  }
}

TEST(SessionTable, NamesIdsAndClosedSessions) {
  ShellSessionTable table;
  auto a = bare_session("s1", "build");
  ASSERT_TRUE(table.insert(a).ok());
  auto dup = table.insert(bare_session("s2", "build"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code, ErrorCode::kAlreadyExists);
  auto b = bare_session("build", std::nullopt);
  ASSERT_TRUE(table.insert(b).ok());
  EXPECT_EQ(table.get("build").value(), b) << "an id wins over a name";
  {
    auto g = a->lock();
    a->core().closed = true;
  }
  auto c = bare_session("s3", "build");
  ASSERT_TRUE(table.insert(c).ok()) << "a closed session's name is free";
  EXPECT_FALSE(table.get("s1").ok()) << "the closed one left the table";
  EXPECT_EQ(table.count_live(), 2u);
  auto missing = table.get("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "no session 'nope'");
  EXPECT_EQ(transcript_file_name("s1", std::string("db-1.prod")), "s1-db-1.prod.log");
  EXPECT_EQ(transcript_file_name("s1", std::string("my session")), "s1.log");
}

}  // namespace
}  // namespace vorn
