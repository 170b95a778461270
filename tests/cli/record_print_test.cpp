/*
 * Checks how operation records and session observations become terminal text and process exit
 * codes. Both exit code tests run tables whose rows pair an input with the expected number, plus a
 * flag that decides whether unfinished work counts as a timeout. The remaining tests cover the
 * split between stdout and stderr and the refusal of JSON that parses but does not have the
 * expected shape.
 */
#include "cli/record_print.hpp"

#include <gtest/gtest.h>

#include "core/json/parse.hpp"

namespace vorn {
namespace {

Record record(std::string state) {
  Record r;
  r.id = "op1";
  r.state = std::move(state);
  return r;
}

TEST(OperationRecord, ExitCodes) {
  struct Case {
    const char* name;
    Record r;
    bool waited;
    std::int64_t code;
  };
  Record failed_auth = record("failed");
  failed_auth.error = Error(ErrorCode::kAuth, "x");
  Record failed_daemon = record("failed");
  failed_daemon.error = Error(ErrorCode::kDaemon, "x");
  // A result with exit code 0 does not turn an unknown state into a success: the row expects 125,
  // not 0.
  Record unknown_ok = record("unknown");
  ExecResult ok;
  ok.exit_code = 0;
  unknown_ok.result = std::vector<ExecResult>{ok};
  // Here the result does win: the command's own exit code 3 is reported instead of the 130 that a
  // cancelled record without a result gives.
  Record cancelled_with_result = record("cancelled");
  ExecResult three;
  three.exit_code = 3;
  cancelled_with_result.result = std::vector<ExecResult>{three};
  const Case cases[] = {
      {"running", record("running"), false, 0},
      {"running waited", record("running"), true, 124},
      {"queued waited", record("queued"), true, 124},
      {"unknown with ok result", unknown_ok, false, 125},
      {"cancelled", record("cancelled"), false, 130},
      {"cancelled with result", cancelled_with_result, false, 3},
      {"failed auth", failed_auth, false, 77},
      {"failed daemon", failed_daemon, false, 125},
      {"completed, nothing", record("completed"), false, 0},
      // A failure without a reason, or a state nobody knows, is not a success.
      {"failed, nothing", record("failed"), false, 125},
      {"unlisted state", record("exploded"), false, 125},
  };
  for (const Case& c : cases) EXPECT_EQ(operation_exit_code(c.r, c.waited), c.code) << c.name;
}

TEST(OperationRecord, Text) {
  Record r = record("running");
  // An error on a record that is still running goes to stderr, while stdout keeps just the state
  // and the follow-up commands, so scripts can read it undisturbed.
  r.error = Error(ErrorCode::kRemote, "m", "h");
  RecordText t = format_operation_record(r);
  EXPECT_EQ(t.stdout,
            "operation=op1 state=running\nread: vorn operation read op1\n"
            "wait: vorn operation wait op1\n");
  EXPECT_EQ(t.stderr, "error: Remote: m (hint: h)\n");
}

TEST(OperationRecord, UnreadableValue) {
  // This is valid JSON, so the parse must succeed; the failure has to come from reading it as a
  // record, where hosts is an object.
  auto v = json::parse_value(R"({"id":"a","state":"running","created_at":"t","hosts":{}})");
  ASSERT_TRUE(v.ok());
  auto r = print_operation_value(false, *v, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kInternal);
  EXPECT_TRUE(r.error().message.starts_with("unexpected response: ")) << r.error().message;
}

Observation obs(SessionState state) {
  Observation o;
  o.session = "s1";
  o.state = state;
  return o;
}

TEST(Observation, TextAndExitCode) {
  struct Case {
    const char* name;
    Observation o;
    bool require;
    std::string text;
    std::int64_t code;
  };
  // A completed command at a shell prompt prints "done" with its exit code and no [line], even
  // though current_line is set. The output "hi" lacks a newline and gets one, so the status starts
  // on its own line.
  Observation done = obs(SessionState::kWaitingInput);
  done.output = "hi";
  done.prompt = PromptKind::kShell;
  done.current_line = "$ ";
  done.completed = true;
  done.exit_code = 0;
  // A password prompt means that the command has not finished. That gives 124 when completion is
  // required and 0 when it is not, with the same text both times.
  Observation password = obs(SessionState::kWaitingInput);
  password.output = "sudo ls\n";
  password.prompt = PromptKind::kPassword;
  password.current_line = "[sudo] password:";
  // Copied from the password case so that the prompt kind makes the difference: a repl prompt
  // gives 0 even when completion is required.
  Observation repl = password;
  repl.prompt = PromptKind::kRepl;
  repl.current_line = ">>>";
  Observation tui = obs(SessionState::kRunning);
  tui.alt_screen = true;
  tui.screen_unchanged = true;
  // The copy keeps screen_unchanged set, yet the screen text is printed because there is some.
  // Trailing spaces are trimmed, "top  " to "top", and output made of nothing but whitespace is
  // dropped.
  Observation screen = tui;
  screen.screen = "top  \n";
  screen.output = "  \n";
  Observation lost = obs(SessionState::kDisconnected);
  Observation exited = obs(SessionState::kExited);
  exited.exit_code = 3;
  // A timeout gives 124 even though this row does not ask for completion.
  Observation busy = obs(SessionState::kRunning);
  busy.busy = true;
  busy.timed_out = true;
  // Fixes the order after the status line: events, then the path of the full output, then the
  // hint.
  Observation notes = obs(SessionState::kRunning);
  notes.events = {"e1", "e2"};
  notes.truncated_output_path = "/o/t";
  notes.hint = "h";
  Observation big = obs(SessionState::kExited);
  big.exit_code = 256;
  const Case cases[] = {
      {"done at shell", done, true, "hi\n[vorn s1 done exit=0]\n", 0},
      {"password prompt", password, true,
       "sudo ls\n[vorn s1 waiting prompt=password]\n[line] [sudo] password:\n", 124},
      {"password prompt, no completion asked", password, false,
       "sudo ls\n[vorn s1 waiting prompt=password]\n[line] [sudo] password:\n", 0},
      {"repl", repl, true, "sudo ls\n[vorn s1 waiting prompt=repl]\n[line] >>>\n", 0},
      {"tui unchanged", tui, false, "--- screen unchanged ---\n[vorn s1 tui]\n", 0},
      {"tui screen", screen, true, "--- screen ---\ntop\n--------------\n[vorn s1 tui]\n", 0},
      {"disconnected", lost, false, "[vorn s1 disconnected]\n", 69},
      {"exited 3", exited, false, "[vorn s1 exited exit=3]\n", 3},
      {"busy timeout", busy, false, "[vorn s1 running busy timeout]\n", 124},
      {"notes", notes, false,
       "[vorn s1 running]\n[event] e1\n[event] e2\n[truncated; full output: /o/t]\n[hint] h\n",
       0},
      // The record keeps the number; the process maps it (exit_codes).
      {"exit 256", big, false, "[vorn s1 exited exit=256]\n", 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_observation(c.o), c.text) << c.name;
    EXPECT_EQ(observation_exit_code(c.o, c.require), c.code) << c.name;
  }
}

TEST(Observation, UnreadableValue) {
  // The state is absent, so this object cannot be read as an observation and must give an error,
  // not a half-filled printout.
  auto v = json::parse_value(R"({"session":"s1"})");
  ASSERT_TRUE(v.ok());
  auto r = print_observation_value(false, *v, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("unexpected response: ")) << r.error().message;
}

}  // namespace
}  // namespace vorn
