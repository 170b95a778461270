// The record of every request: the short summary by method, the 500-byte cut, quiet
// methods, and the event and audit line of a request.

#include "engine/request_audit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/audit_log.hpp"
#include "core/error_json.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/writer.hpp"
#include "env/engine_env.hpp"
#include "env/event_tail.hpp"

namespace vorn::test {
namespace {

// What a summary may fill in an audit record. An unset field and an empty one are told apart: a
// session send that carries nothing expects the command "" while its host stays unset.
struct Summary {
  std::optional<std::string> host, command, target;
};

// Runs the summary on a fresh record and returns the three fields it may set. The action "x" and
// the time are placeholders that the result leaves out, so no case depends on the clock.
Summary summary_of(Request r) {
  AuditRecord rec("x", std::chrono::system_clock::now());
  summarize_request_for_audit(rec, r);
  return {rec.host, rec.command, rec.target};
}

// Each row pairs a request with the whole summary it must give, so a field set where none is
// expected fails as well. Host disconnect, session close and forward stop carry an argument, yet
// all three fields must stay unset for them.
TEST(RequestAudit, SummaryByMethod) {
  using O = std::optional<std::string>;
  // The two exec requests differ in the sudo flag alone, which pins the "[sudo] " prefix to it.
  // The job below also has sudo set, but its command is expected as plain "make".
  ExecParams sudo_exec;
  sudo_exec.host = "web1,web2";
  sudo_exec.command = "systemctl restart nginx";
  sudo_exec.sudo = true;
  ExecParams plain_exec = sudo_exec;
  plain_exec.sudo = false;
  // The accented letters tell characters from bytes: the text has 12 characters but 14 bytes in
  // UTF-8, and the summary must say 12.
  req::SessionSend paste{.id = "s1", .text = "héllo wörld!", .enter = true, .paste = true};
  req::SessionSend typed{.id = "s1", .text = "hunter2"};
  // With keys and no text, the expected command starts with a space: the text's part is empty, and
  // the space belongs to the marker after it.
  req::SessionSend keys{.id = "s1", .keys = "C-c", .enter = true};
  req::SessionSend nothing{.id = "s1"};
  // The host of a copy is the destination's when it has one ("h"). The pull goes to a local
  // folder, so its host comes from the one source that names a host ("db"), though that is the
  // second source.
  req::Copy copy{.srcs = {{std::nullopt, "a"}, {std::nullopt, "b"}}, .dst = {"h", "/tmp"}};
  req::Copy pull{.srcs = {{std::nullopt, "x"}, {"db", "/etc/y"}}, .dst = {std::nullopt, "."}};
  JobStartParams job{.host = "web1", .command = "make", .sudo = true};
  const std::pair<Request, Summary> cases[] = {
      {Request{req::HostTest{"web1"}}, {"web1", O{}, O{}}},
      {Request{req::ForwardAdd{.host = "db"}}, {"db", O{}, O{}}},
      {Request{sudo_exec}, {"web1,web2", "[sudo] systemctl restart nginx", O{}}},
      {Request{plain_exec}, {"web1,web2", "systemctl restart nginx", O{}}},
      {Request{req::ExecStart{"op-7", plain_exec}}, {"web1,web2", O{}, "op-7"}},
      {Request{req::OperationWait{"op-7", 5}}, {O{}, O{}, "op-7"}},
      {Request{req::SessionRun{.id = "s1", .command = "ls"}}, {O{}, "ls", "s1"}},
      {Request{paste}, {O{}, "[paste: 12 chars] [enter]", "s1"}},
      // Typed text may be a password: only its length is recorded.
      {Request{typed}, {O{}, "[7 chars]", "s1"}},
      {Request{keys}, {O{}, " [keys:C-c] [enter]", "s1"}},
      {Request{nothing}, {O{}, "", "s1"}},
      {Request{job}, {"web1", "make", O{}}},
      {Request{req::JobKill{"j1", "TERM"}}, {O{}, O{}, "j1"}},
      {Request{req::JobPrune{}}, {O{}, O{}, O{}}},
      {Request{req::JobPrune{"web1", 0}}, {"web1", O{}, O{}}},
      {Request{req::FileEdit{.host = "web1", .path = "/etc/x"}}, {"web1", O{}, "/etc/x"}},
      {Request{copy}, {"h", O{}, "a b -> h:/tmp"}},
      {Request{pull}, {"db", O{}, "x db:/etc/y -> ."}},
      {Request{req::Ping{}}, {O{}, O{}, O{}}},
      {Request{req::HostDisconnect{"web1"}}, {O{}, O{}, O{}}},
      {Request{req::SessionClose{"s1"}}, {O{}, O{}, O{}}},
      {Request{req::ForwardStop{"f1"}}, {O{}, O{}, O{}}},
  };
  for (const auto& [request, want] : cases) {
    // Several rows share a method, such as the four session sends, so the trace narrows a failure
    // to the method and the compared values tell which row it was.
    SCOPED_TRACE(std::string(request.method_name()));
    const Summary got = summary_of(request);
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.command, want.command);
    EXPECT_EQ(got.target, want.target);
  }
}

// The 500 bytes limit the text that is kept, not the result: 600 letters give 500 letters plus the
// ellipsis, itself three bytes in UTF-8, so 503 bytes. Text of exactly 500 bytes stays as it is,
// with no ellipsis.
TEST(RequestAudit, CommandsAreCutAt500BytesOnACharacterBoundary) {
  EXPECT_EQ(truncate_with_ellipsis(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(truncate_with_ellipsis(std::string(600, 'a')), std::string(500, 'a') + "…");
  // "é" is two bytes; byte 500 falls inside the last one, so the cut moves back.
  const std::string accented = std::string(499, 'a') + "éé";
  // The text is 499 + 2 + 2 = 503 bytes long. Keeping 500 would take only half of the first
  // accented letter, so 499 bytes are kept and both accented letters go.
  EXPECT_EQ(truncate_with_ellipsis(accented), std::string(499, 'a') + "…");
  // The same cut must reach the record through the summary, not only when the function is called
  // directly.
  ExecParams p;
  p.command = std::string(600, 'x');
  EXPECT_EQ(summary_of(Request{p}).command, std::string(500, 'x') + "…");
}

// Finds the index by which the audit functions know a method. An unknown name marks the test
// failed but does not stop it: the search returns 0, and the case goes on as if it were the first
// method.
std::size_t method_index(std::string_view name) {
  for (std::size_t i = 0; i < kRequestMethodCount; ++i) {
    if (kRequestMethodNames[i] == name) return i;
  }
  ADD_FAILURE() << "no method " << name;
  return 0;
}

Observation observed(SessionState state) {
  Observation o;
  o.session = "s1";
  o.state = state;
  return o;
}

// A session expect's answer: the observation's own members with "matched" beside them at the top
// level, not nested. The insert relies on the observation being turned into a JSON object.
json::Value expected(Observation o, bool matched) {
  json::Value v = to_value(o);
  v.as_object().insert("matched", matched);
  return v;
}

// The exit code stays unset unless given, as for a job that is running, lost or killed; only the
// exited job below passes one.
JobStatus job_in(JobState state, std::optional<std::int64_t> exit_code = std::nullopt) {
  JobStatus s;
  s.id = "j1";
  s.host = "web1";
  s.state = state;
  s.exit_code = exit_code;
  return s;
}

Record operation_in(std::string state) {
  Record r;
  r.id = "op-7";
  r.state = std::move(state);
  return r;
}

// A command that came to its own end. Its exit code may be nonzero, and an operation holding such
// a result still counts as a success.
ExecResult ended_run(std::string host, std::int64_t exit_code) {
  ExecResult r;
  r.host = std::move(host);
  r.exit_code = exit_code;
  r.execution_state = "completed";
  return r;
}

// One row of a job listing. The "error" member is there in both cases, as null when the host
// answered, so a reader must look at its value and not just at its presence.
json::Value job_row(std::string id, std::string host, std::optional<Error> error) {
  json::Object o;
  o.insert("id", std::move(id));
  o.insert("host", std::move(host));
  o.insert("state", error ? "unknown" : "running");
  o.insert("error", error ? to_value(*error) : json::Value(nullptr));
  return json::Value(std::move(o));
}

// A host of a status over several hosts that could not be asked.
json::Value error_row(const Error& e) {
  // Unlike a job row, this one has no "host" member, so the expected note is the error's text
  // alone. The "web2" in it comes from the error's message.
  json::Object o;
  o.insert("error", to_value(e));
  return json::Value(std::move(o));
}

json::Value array_of(std::vector<json::Value> values) {
  json::Array a;
  for (json::Value& v : values) a.push_back(std::move(v));
  return json::Value(std::move(a));
}

// A value answer that tells of one of vorn's own ends (its time limit, a lost connection,
// a kill, an outcome nobody knows) is recorded not ok, in the answer's words; the same
// kind of answer that carries a command's or a job's own end, or a command still running
// where nobody waited for its end, is a success. Before, only exec and logs were read.
TEST(RequestAudit, ValueAnswersTellingOfVornsOwnFailuresAreNotOk) {
  using O = std::optional<std::string>;
  // An unset error means that the answer must count as a success. The method is part of the case
  // because one and the same answer can be a failure for one method and a success for another.
  struct Case {
    const char* method;
    json::Value answer;
    O error;
    bool background_run = false;  // `session run --no-wait`
  };
  struct Kind {
    const char* name;
    std::vector<Case> cases;  // the first says of a failure
  };

  // This one answer is used twice: as a plain run it is a timeout in the words of its hint, and as
  // a background run it is a success.
  Observation run_limit = observed(SessionState::kRunning);
  run_limit.timed_out = run_limit.unfinished = true;
  run_limit.hint =
      "not finished after 2s (exit 124 = still running). `session wait s1` keeps waiting";
  Observation run_exit = observed(SessionState::kWaitingInput);
  run_exit.completed = true;
  run_exit.exit_code = 3;
  // Unfinished without being timed out. That flag alone must not make a failure, which the session
  // met by its pattern while still running checks too.
  Observation at_prompt = observed(SessionState::kWaitingInput);
  at_prompt.prompt = PromptKind::kPassword;
  at_prompt.unfinished = true;
  at_prompt.hint = "waiting for input: answer with `session send s1 ...`";
  // The hint is added after "; " to a fixed sentence about the session. The session_open case has
  // no hint, and its note ends with that sentence.
  Observation lost = observed(SessionState::kDisconnected);
  lost.hint = "open a new session";
  Observation met_running = observed(SessionState::kRunning);  // `--until` came first
  met_running.unfinished = true;
  // The state here is quiet, not running: the timeout must be read from the flag, whatever the
  // state.
  Observation wait_limit = observed(SessionState::kQuiet);
  wait_limit.timed_out = true;
  wait_limit.hint = "'ready' did not appear within 2s (exit 124). `session wait s1` keeps waiting";
  // No timeout flag is set on this one. That the pattern was missed shows only in "matched" being
  // false, and the hint gives the words.
  Observation unseen = observed(SessionState::kRunning);
  unseen.hint = "pattern 'done' not seen within 2s";
  // The same miss on a lost connection: the loss decides the label, so the note begins with
  // "Connect" and not "Timeout", and the hint follows it.
  Observation unseen_lost = observed(SessionState::kDisconnected);
  unseen_lost.hint = "pattern 'done' not seen within 2s";

  // A wait that gets this status has run into its limit, while a plain job_status with the very
  // same value is a success.
  JobStatus job_limit = job_in(JobState::kRunning);
  job_limit.hint = "still running after 2s (exit 124). Wait again";
  const Error connect(ErrorCode::kConnect, "web2: connection refused");

  // It carries neither an error nor a result, so the note for a wait is a fixed sentence and not
  // words taken from the answer.
  Record op_limit = operation_in("running");
  Record op_unknown = operation_in("unknown");
  op_unknown.error =
      Error(ErrorCode::kRemote, "daemon stopped before the final result was recorded");
  Record op_failed = operation_in("failed");
  op_failed.error = connect;
  // Both the run and the operation around it say "completed", though the run was stopped at its
  // limit. The failure is found only by looking into the operation's results.
  ExecResult killed_run;
  killed_run.host = "web1";
  killed_run.timed_out = killed_run.killed = true;
  killed_run.hint = "stopped after 2s; the remote process group was killed (verified)";
  killed_run.execution_state = "completed";
  Record op_killed = operation_in("completed");
  op_killed.result = std::vector<ExecResult>{killed_run};
  // Without an error to quote, the note falls back to the state itself: "state=cancelled".
  Record op_cancelled = operation_in("cancelled");
  Record op_exit = operation_in("completed");
  op_exit.result = std::vector<ExecResult>{ended_run("web1", 3)};
  Status web1;
  web1.host = "web1";

  // The job listing has two rows of web2 with the same error, and the expected note tells it once,
  // led by the host. The status cases give both a single object and an array, since the answer may
  // take either form.
  const Kind kinds[] = {
      {"a session run",
       {{"session_run", to_value(run_limit), "Timeout: " + *run_limit.hint},
        {"session_run", to_value(run_exit), O{}},
        // Back early at a prompt, not by the limit: the command asks for input.
        {"session_run", to_value(at_prompt), O{}},
        // Started in the background: its second is over, as asked, unless the
        // connection went.
        {"session_run", to_value(run_limit), O{}, true},
        {"session_run", to_value(lost),
         "Connect: session s1 lost its connection; open a new session", true}}},
      {"a session read or wait",
       {{"session_read", to_value(lost),
         "Connect: session s1 lost its connection; open a new session"},
        {"session_read", to_value(wait_limit), "Timeout: " + *wait_limit.hint},
        {"session_read", to_value(met_running), O{}},
        {"session_open", to_value(observed(SessionState::kDisconnected)),
         "Connect: session s1 lost its connection"}}},
      {"a session send",
       {{"session_send", to_value(wait_limit), "Timeout: " + *wait_limit.hint},
        {"session_send", to_value(at_prompt), O{}}}},
      {"a session expect",
       {{"session_expect", expected(unseen, false), "Timeout: pattern 'done' not seen within 2s"},
        {"session_expect", expected(unseen_lost, false),
         "Connect: session s1 lost its connection; pattern 'done' not seen within 2s"},
        {"session_expect", expected(observed(SessionState::kRunning), true), O{}}}},
      {"a job wait",
       {{"job_wait", to_value(job_limit), "Timeout: " + *job_limit.hint},
        {"job_wait", to_value(job_in(JobState::kLost)),
         "Remote: the host no longer knows the job (rebooted, files removed); what it did is "
         "unknown"},
        {"job_wait", to_value(job_in(JobState::kKilled)),
         "state=killed; the job was killed (`vorn job kill`) before it ended"},
        {"job_wait", to_value(job_in(JobState::kExited, 3)), O{}},
        // Only a wait asks for the end: a look at the job is answered as asked.
        {"job_status", to_value(job_limit), O{}},
        {"job_kill", to_value(job_in(JobState::kKilled)), O{}}}},
      {"an operation wait",
       {{"operation_wait", to_value(op_limit),
         "Timeout: the operation was still running when the wait's limit ran out"},
        {"operation_wait", to_value(op_unknown),
         "Remote: daemon stopped before the final result was recorded"},
        {"operation_wait", to_value(op_failed), "Connect: web2: connection refused"},
        {"operation_wait", to_value(op_killed), "Timeout: " + *killed_run.hint},
        {"operation_wait", to_value(op_cancelled), "state=cancelled"},
        {"operation_wait", to_value(op_exit), O{}},
        {"operation_status", to_value(op_unknown), O{}},
        {"exec_start", to_value(op_limit), O{}}}},
      {"a listing over hosts",
       {{"status", array_of({to_value(web1), error_row(connect)}),
         "Connect: web2: connection refused"},
        {"job_list",
         array_of(
             {job_row("j1", "web1", std::nullopt),
              job_row("j2", "web2", Error(ErrorCode::kTimeout, "web2 did not answer within 20s")),
              job_row("j3", "web2", Error(ErrorCode::kTimeout, "web2 did not answer within 20s"))}),
         "web2: Timeout: web2 did not answer within 20s"},
        {"status", to_value(web1), O{}},
        {"status", array_of({to_value(web1), to_value(web1)}), O{}},
        {"job_list", array_of({job_row("j1", "web1", std::nullopt)}), O{}}}},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (const Case& c : kind.cases) {
      // The whole answer is in the trace because many cases share a method and differ only in
      // their values.
      SCOPED_TRACE(std::string(c.method) + " " + json::to_compact(c.answer));
      // The comparison is between optionals: a success must give no note at all, and an empty text
      // would fail.
      EXPECT_EQ(value_failure_note(method_index(c.method), c.answer, c.background_run), c.error);
    }
  }
}

// The list is gathered by walking the method table, so the expected names stand in the table's
// order. Making another method quiet, or moving a quiet one in the table, fails here until the
// list is changed too.
TEST(RequestAudit, QuietMethodsGetTheEventOnly) {
  std::vector<std::string> quiet;
  for (std::size_t i = 0; i < kRequestMethodCount; ++i) {
    if (is_quiet_method(i)) quiet.emplace_back(kRequestMethodNames[i]);
  }
  EXPECT_EQ(quiet, (std::vector<std::string>{"ping", "daemon_status", "session_screen",
                                             "session_peek", "session_list", "forward_list"}));

  EventTail events;
  EngineEnv env;
  ASSERT_TRUE(env.call(Request{req::Ping{}}).ok());
  ASSERT_TRUE(env.call(Request{req::SessionList{}}).ok());
  // Two requests have been answered, yet there is neither an audit line nor a start event. What
  // remains is one "request" event for each, marked quiet.
  EXPECT_TRUE(env.audit_lines().empty());
  EXPECT_TRUE(events.named("request_start").empty());
  const auto requests = events.named("request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].find("quiet")->as_bool());
  EXPECT_TRUE(requests[1].find("quiet")->as_bool());
}

// An operation that does not exist makes the request fail without any host. The client's process
// id and folder, passed beside the request, must show up in the audit line and in both events.
TEST(RequestAudit, FailedRequestWithClientInformation) {
  EventTail events;
  EngineEnv env;
  Answer a = env.call(Request{req::OperationStatus{"nope"}}, ClientInfo{812, "/work/dir"});
  ASSERT_FALSE(a.ok());
  ASSERT_EQ(a.error().code, ErrorCode::kNotFound);
  const std::vector<std::string> lines = env.audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  auto rec = parse_audit_line(lines[0]);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->action, "operation_status");
  EXPECT_EQ(rec->target, "nope");
  EXPECT_FALSE(rec->ok);
  // The audit line names the kind of error as "NotFound" in front of the message, while the event
  // also has the code "NOT_FOUND" in a member of its own.
  EXPECT_EQ(rec->error, "NotFound: " + a.error().message);
  // No command ran, so there is no exit code. The duration differs from run to run, so only its
  // presence is checked.
  EXPECT_FALSE(rec->exit_code);
  EXPECT_TRUE(rec->duration_ms);
  EXPECT_EQ(rec->client_pid, 812u);
  EXPECT_EQ(rec->client_cwd, "/work/dir");

  const auto requests = events.named("request");
  ASSERT_EQ(requests.size(), 1u);
  // ts taken out: the last member, client_cwd, took its place.
  EXPECT_EQ(keys_of(requests[0]),
            (std::vector<std::string>{"ts", "pid", "event", "client_cwd", "action", "target",
                                      "duration_ms", "ok", "error", "client_pid", "quiet",
                                      "error_code"}));
  EXPECT_EQ(requests[0].find("error_code")->as_string(), "NOT_FOUND");
  EXPECT_FALSE(requests[0].find("quiet")->as_bool());

  // Written before the dispatch, the start names who asked for what, nothing of the end.
  const auto read = events.read();
  const auto starts = events.named("request_start");
  ASSERT_EQ(starts.size(), 1u);
  // The time and process id at the front change with each run, so the comparison starts at the
  // "event" member. Were that member missing or first, the search would find nothing and substr
  // would throw.
  EXPECT_EQ(json::to_compact(starts[0]).substr(json::to_compact(starts[0]).find(",\"event\"")),
            R"(,"event":"request_start","action":"operation_status","target":"nope",)"
            R"("client_pid":812,"client_cwd":"/work/dir"})");
  // Exactly two events in this order: the start, then the finished request.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].find("event")->as_string(), "request_start");
}

// The host in the record is the one the request asked for: it is kept even though no host of that
// name is saved and the request fails for that very reason.
TEST(RequestAudit, AFailedRequestIsRecordedWithItsHostAndError) {
  EventTail events;
  EngineEnv env;
  req::ForwardAdd forward;
  forward.host = "web1";
  Answer a = env.call(Request{forward});
  ASSERT_FALSE(a.ok());
  const std::vector<std::string> lines = env.audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  auto rec = parse_audit_line(lines[0]);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->host, "web1");
  EXPECT_EQ(rec->error, "NotFound: unknown host alias 'web1'");
}

// The shutdown goes straight to the audited handler with an empty last argument in place of client
// information, while the test holds the engine's gate.
TEST(RequestAudit, IdleExitShutdownRecordsNoClient) {
  EventTail events;
  EngineEnv env;
  // Held from before the shutdown until the engine is marked as stopping, so whoever gets the gate
  // next finds it already stopping.
  auto gate = env.engine().try_lock_gate_exclusive();
  ASSERT_TRUE(gate);
  // The coroutine uses the captures of this lambda after it has been suspended, so the lambda is a
  // named local that lives until the answer is in.
  auto run = [&]() -> asio::awaitable<Answer> {
    co_return co_await Engine::handle_audited(env.engine_ptr(), Request{req::Shutdown{}}, {});
  };
  std::promise<Answer> done;
  asio::co_spawn(
      env.io(), [&]() -> asio::awaitable<void> { done.set_value(co_await run()); }, asio::detached);
  // Blocks the test's thread until the coroutine has set the answer; the engine's io context has
  // to run on another thread.
  Answer a = done.get_future().get();
  ASSERT_TRUE(a.ok());
  env.engine().set_stopping();
  gate.reset();
  const auto requests = events.named("request");
  ASSERT_EQ(requests.size(), 1u);
  // Members without a value are left out, not written as null: no client_pid or client_cwd, and no
  // target or error either.
  EXPECT_EQ(keys_of(requests[0]), (std::vector<std::string>{"ts", "pid", "event", "ok", "action",
                                                            "duration_ms", "quiet"}));
  // Once the engine is stopping, even a ping is refused.
  EXPECT_FALSE(env.call(Request{req::Ping{}}).ok());
}

}  // namespace
}  // namespace vorn::test
