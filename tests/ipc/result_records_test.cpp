// Field order, omission and number forms of the result records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec_test_util.hpp"
#include "core/ipc/result_values.hpp"

namespace vorn {
namespace {

using test::expect_golden;

TEST(FileRecordsJson, Golden) {
  expect_golden(WriteResult{"/etc/x", 12, "ab", std::nullopt},
                R"({"path":"/etc/x","bytes":12,"sha256":"ab"})");
  expect_golden(WriteResult{"/etc/x", 0, "", "/b/x.1"},
                R"({"path":"/etc/x","bytes":0,"sha256":"","backup":"/b/x.1"})");

  FileContent plain{.path = "/f",
                    .total_lines = 3,
                    .start_line = 1,
                    .end_line = 3,
                    .bytes = 10,
                    .content = "a\nb\nc\n"};
  expect_golden(
      plain,
      R"({"path":"/f","total_lines":3,"start_line":1,"end_line":3,"bytes":10,"content":"a\nb\nc\n"})");
  FileContent full = plain;
  full.sha256 = "d1";
  full.eol = "crlf";
  full.no_final_newline = true;
  full.encoding = "gbk";
  full.hint = "h";
  expect_golden(
      full,
      R"({"path":"/f","total_lines":3,"start_line":1,"end_line":3,"bytes":10,"content":"a\nb\nc\n",)"
      R"("sha256":"d1","eol":"crlf","no_final_newline":true,"encoding":"gbk","hint":"h"})");

  expect_golden(EditResult{"/f", 1, std::nullopt, "x", "", std::nullopt, std::nullopt},
                R"({"path":"/f","replacements":1,"snippet":"x"})");
  expect_golden(EditResult{"/f", 2, "/b/f.1", "x", "d2", "n", "lf"},
                R"({"path":"/f","replacements":2,"backup":"/b/f.1","snippet":"x","sha256":"d2",)"
                R"("note":"n","eol":"lf"})");

  expect_golden(Entry{"a", "file", 5, "0644", std::nullopt, std::nullopt},
                R"({"name":"a","type":"file","size":5,"mode":"0644"})");
  expect_golden(
      Entry{"d", "dir", 0, "0755", "2025-01-01T00:00:00Z", "root"},
      R"({"name":"d","type":"dir","size":0,"mode":"0755","mtime":"2025-01-01T00:00:00Z","owner":"root"})");
  EXPECT_EQ(json::to_compact(list_to_value(std::span<const Entry>())), "[]");
}

TEST(JobRecordsJson, Golden) {
  JobStatus running{.id = "j1",
                    .host = "web1",
                    .command = "sleep 9",
                    .started_at = "2025-01-01T00:00:00.000+00:00",
                    .log_path = "~/.vorn/jobs/j1.log"};
  expect_golden(
      running,
      R"({"id":"j1","host":"web1","command":"sleep 9","state":"running",)"
      R"("started_at":"2025-01-01T00:00:00.000+00:00","log_bytes":0,"log_path":"~/.vorn/jobs/j1.log"})");
  JobStatus done = running;
  done.name = "build";
  done.state = JobState::kExited;
  done.exit_code = 0;
  done.pid = 4294967295U;
  done.tail = "ok\n";
  done.hint = "h";
  expect_golden(
      done,
      R"({"id":"j1","host":"web1","name":"build","command":"sleep 9","state":"exited","exit_code":0,)"
      R"("started_at":"2025-01-01T00:00:00.000+00:00","log_bytes":0,"log_path":"~/.vorn/jobs/j1.log",)"
      R"("pid":4294967295,"tail":"ok\n","hint":"h"})");

  expect_golden(JobLogs{"j1", JobState::kLost, std::nullopt, "", 0, 0, false},
                R"({"id":"j1","state":"lost","output":"","next_offset":0,"log_bytes":0})");
  expect_golden(
      JobLogs{"j1", JobState::kKilled, -15, "x", 1, 2, true},
      R"({"id":"j1","state":"killed","exit_code":-15,"output":"x","next_offset":1,"log_bytes":2,"more":true})");
}

TEST(CopyResultJson, Golden) {
  CopyResult quiet;
  quiet.files = 1;
  quiet.bytes = 5;
  quiet.duration_ms = 7;
  expect_golden(quiet, R"({"files":1,"dirs":0,"bytes":5,"targets":[],"duration_ms":7})");

  CopyResult dry = quiet;
  dry.dry_run = true;
  dry.skipped_paths = {"a"};
  expect_golden(
      dry,
      R"({"files":1,"dirs":0,"bytes":5,"targets":[],"skipped_paths":["a"],"dry_run":true,"duration_ms":7})");

  CopyResult full{1,   2,    3, 4,     5,    6,    7,     {"t"}, {"c"}, 8,
                  "s", "ts", 9, {"p"}, true, true, {"w"}, 10,    11};
  expect_golden(
      full, R"({"files":1,"dirs":2,"bytes":3,"unchanged":4,"deleted":5,"links":6,"resumed":7,)"
            R"("targets":["t"],"changed":["c"],"changed_more":8,"sha256":"s","tree_sha256":"ts",)"
            R"("skipped":9,"skipped_paths":["p"],"dry_run":true,"verified":true,"warnings":["w"],)"
            R"("duration_ms":10,"kept_changed":11})");
}

TEST(SessionRecordsJson, Golden) {
  SessionInfo plain{.id = "s1",
                    .host = "web1",
                    .created_at = "t0",
                    .idle_secs = 5,
                    .state = SessionState::kQuiet,
                    .cols = 200,
                    .rows = 50,
                    .transcript = "/t.log"};
  expect_golden(plain,
                R"({"id":"s1","host":"web1","created_at":"t0","idle_secs":5,"state":"quiet",)"
                R"("cols":200,"rows":50,"transcript":"/t.log"})");
  SessionInfo persistent = plain;
  persistent.persistent = true;
  expect_golden(persistent,
                R"({"id":"s1","host":"web1","created_at":"t0","idle_secs":5,"state":"quiet",)"
                R"("cols":200,"rows":50,"transcript":"/t.log","persistent":true})");
  SessionInfo full{"s1", "build", "web1", "t0", 0,       SessionState::kWaitingInput, 1,
                   2,    "/t",    "make", "ls", "ls -l", PromptKind::kPassword,       "claude",
                   true};
  expect_golden(
      full, R"({"id":"s1","name":"build","host":"web1","created_at":"t0","idle_secs":0,)"
            R"("state":"waiting_input","cols":1,"rows":2,"transcript":"/t","pending_run":"make",)"
            R"("last":"ls","cmd":"ls -l","prompt":"password","owner":"claude","persistent":true})");
  EXPECT_EQ(json::to_compact(list_to_value(std::span<const SessionInfo>())), "[]");

  ScreenSnapshot snap{"s1", 50, 200, 3, 4, false, SessionState::kRunning, std::nullopt, "$ "};
  expect_golden(snap, R"({"session":"s1","rows":50,"cols":200,"cursor_row":3,"cursor_col":4,)"
                      R"("alt_screen":false,"state":"running","screen":"$ "})");
  snap.prompt = PromptKind::kShell;
  snap.alt_screen = true;
  expect_golden(snap, R"({"session":"s1","rows":50,"cols":200,"cursor_row":3,"cursor_col":4,)"
                      R"("alt_screen":true,"state":"running","prompt":"shell","screen":"$ "})");
}

// The engine leaves out what an observation does not hold: flags that are
// off, values that are absent, no events.
TEST(ObservationJson, Golden) {
  Observation plain{.session = "s1", .output = "", .current_line = "$ "};
  expect_golden(plain, R"({"session":"s1","output":"","state":"running","state_basis":"",)"
                       R"("completion_verified":false,"current_line":"$ "})");
  Observation full{"s1",           "hi\n", SessionState::kExited,
                   "shell_marker", true,   PromptKind::kShell,
                   "$ ",           -1,     true,
                   {"exited"},     true,   "screen",
                   true,           true,   true,
                   true,           "h",    "/o.txt"};
  expect_golden(
      full, R"({"session":"s1","output":"hi\n","state":"exited","state_basis":"shell_marker",)"
            R"("completion_verified":true,"prompt":"shell","current_line":"$ ","exit_code":-1,)"
            R"("completed":true,"events":["exited"],"alt_screen":true,"screen":"screen",)"
            R"("screen_unchanged":true,"busy":true,"timed_out":true,"unfinished":true,"hint":"h",)"
            R"("truncated_output_path":"/o.txt"})");
}

TEST(PerfResultJson, Golden) {
  PerfResult bare{
      .host = "web1", .os = "linux", .interval_secs = std::numeric_limits<double>::infinity()};
  std::string text;
  serialize_json(bare, text);
  EXPECT_EQ(text, R"({"host":"web1","os":"linux","interval_secs":null,"samples":0,"summary":{}})");

  PerfResult full{.host = "web1", .os = "linux", .interval_secs = 1, .samples = 2};
  full.summary["swap_used_mb"] = {0, 0.5, 1, 1};
  full.summary["cpu_pct"] = {1, std::nan(""), 12, 100};
  full.series = {{.t = 0.0}, {.t = 1.5, .cpu_pct = 12.0, .mem_used_pct = 40.25}};
  full.findings = {{Severity::kWarning, "swap in use", std::nullopt},
                   {Severity::kCritical, "disk full", "clean /var"}};
  full.hint = "h";
  text.clear();
  serialize_json(full, text);
  EXPECT_EQ(
      text,
      R"({"host":"web1","os":"linux","interval_secs":1.0,"samples":2,)"
      R"("summary":{"cpu_pct":{"min":1.0,"avg":null,"p95":12.0,"max":100.0},)"
      R"("swap_used_mb":{"min":0.0,"avg":0.5,"p95":1.0,"max":1.0}},)"
      R"("series":[{"t":0.0},{"t":1.5,"cpu_pct":12.0,"mem_used_pct":40.25}],)"
      R"("findings":[{"severity":"warning","message":"swap in use"},)"
      R"({"severity":"critical","message":"disk full","suggestion":"clean /var"}],"hint":"h"})");
  EXPECT_EQ(json::to_compact(to_value(full)), text);
  EXPECT_EQ(json::to_compact(perf_summary_to_value({})), "{}");
}

TEST(OperationRecordJson, Golden) {
  Record r;
  r.id = "op1";
  r.state = "running";
  r.created_at = "t0";
  r.hosts["web2"] = {"sent", "/o/2.out", "/o/2.err"};
  r.hosts["web10"] = {"not_started", std::nullopt, std::nullopt};
  r.hosts["api"] = {"sent", "/o/a.out", std::nullopt};
  r.fingerprint = "f";
  expect_golden(r, R"({"id":"op1","state":"running","created_at":"t0","hosts":{)"
                   R"("api":{"state":"sent","stdout_path":"/o/a.out","stderr_path":null},)"
                   R"("web10":{"state":"not_started","stdout_path":null,"stderr_path":null},)"
                   R"("web2":{"state":"sent","stdout_path":"/o/2.out","stderr_path":"/o/2.err"}},)"
                   R"("result":null,"error":null,"fingerprint":"f"})");

  Record done;
  done.id = "op2";
  done.state = "failed";
  done.created_at = "t0";
  ExecResult er;
  er.host = "api";
  er.killed = true;
  done.result = std::vector<ExecResult>{er};
  done.error = Error(ErrorCode::kRemote, "x");
  done.persistence_error = "disk full";
  done.fingerprint = "f";
  expect_golden(
      done,
      R"({"id":"op2","state":"failed","created_at":"t0","hosts":{},"result":[{"host":"api",)"
      R"("exit_code":null,"stdout":{"text":"","truncated":false,"total_bytes":0,"saved_bytes":0,)"
      R"("dropped_bytes":0},"stderr":{"text":"","truncated":false,"total_bytes":0,"saved_bytes":0,)"
      R"("dropped_bytes":0},"duration_ms":0,"timed_out":false,"killed":true,"cancelled":false,)"
      R"("execution_state":""}],"error":{"code":"REMOTE","message":"x"},)"
      R"("persistence_error":"disk full","fingerprint":"f"})");
}

TEST(ResultValues, CopiesIntoArrays) {
  std::vector<json::Value> values{json::Value(1), json::Value("a")};
  EXPECT_EQ(json::to_compact(json_values_to_array(values)), R"([1,"a"])");
  EXPECT_EQ(json::to_compact(values_into_result(std::move(values))), R"([1,"a"])");
  std::vector<std::string> texts{"x", "y"};
  EXPECT_EQ(json::to_compact(json_array_from_strings(texts)), R"(["x","y"])");
  EXPECT_EQ(json::to_compact(json_array_from_strings({})), "[]");
}

}  // namespace
}  // namespace vorn
