// exec on one host: admission (BUSY, cancel while queued), a dead pooled connection
// replaced once, a stalled one given up within the time limit, a connection lost after
// the command was sent, a server with one session per connection, the masks, and the
// event `exec`.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "core/audit_log.hpp"
#include "core/json/writer.hpp"
#include "engine/exec/operation_live.hpp"
#include "engine/ssh/pool.hpp"
#include "env/engine_env.hpp"
#include "env/event_tail.hpp"
#include "harness/fake_peer.hpp"
#include "harness/net_util.hpp"
#include "harness/process_run.hpp"
#include "harness/relay.hpp"
#include "support/login_gate.hpp"
#include "support/scoped_env.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A saved host at address:port that the test login's key logs in to.
Host host_at(const std::string& alias, const std::string& address, std::uint16_t port) {
  Host h;
  h.alias = alias;
  h.host = address;
  h.port = port;
  h.user = TestSshd::login_user();
  h.key = TestSshd::client_key().string();
  return h;
}

// An engine whose host web1 is the test server reached through a relay the test can
// cut, the events the engine logs, and a file the commands count their runs in.
struct RelayedWeb1 {
  EventTail events;
  EngineEnv env;
  Relay relay;
  fs::path counter;

  explicit RelayedWeb1(const TestSshd& sshd)
      : relay(sshd.address(), sshd.port()), counter(env.shared_dir() / "runs") {
    env.save_hosts({web1()});
  }
  Host web1() const { return host_at("web1", relay.address(), relay.port()); }
};

std::size_t lines_in(const fs::path& p) {
  const std::string text = read_file(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A request's answer, or a failure of the test when it does not come within a minute:
// a guard against a request that hangs, not a bound on its time.
Answer within_a_minute(std::future<Answer> pending, const char* what) {
  if (pending.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << what << ": no answer within a minute";
    return Error::internal("no answer");
  }
  return pending.get();
}

TEST(ExecHost, EventOfARunHoldsTimingsCapacityAndTheResult) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EventTail events;
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  ExecParams p = exec_on("web1", "echo out; echo err >&2; exit 3");
  p.sudo = false;
  Answer a = env.call(Request{p});
  ASSERT_TRUE(a.ok()) << a.error().message;
  const auto execs = events.named("exec");
  ASSERT_EQ(execs.size(), 1u);
  const json::Value& e = execs[0];
  EXPECT_EQ(keys_of(e), (std::vector<std::string>{"ts",
                                                  "pid",
                                                  "event",
                                                  "host",
                                                  "sudo",
                                                  "pty",
                                                  "ms",
                                                  "queue_ms",
                                                  "connect_ms",
                                                  "reconnected",
                                                  "exec_slots_free",
                                                  "admission_free",
                                                  "ok",
                                                  "run_ms",
                                                  "exit_code",
                                                  "signal",
                                                  "state",
                                                  "timed_out",
                                                  "cancelled",
                                                  "killed",
                                                  "stdout_bytes",
                                                  "stderr_bytes",
                                                  "truncated",
                                                  "capture_error"}));
  EXPECT_EQ(e.find("host")->as_string(), "web1");
  EXPECT_TRUE(e.find("queue_ms")->is_u64());
  EXPECT_TRUE(e.find("connect_ms")->is_u64());
  EXPECT_FALSE(e.find("reconnected")->as_bool());
  // The permit went back before the event was written.
  EXPECT_EQ(e.find("exec_slots_free")->as_u64(), 32u);
  EXPECT_EQ(e.find("admission_free")->as_u64(), 160u);
  EXPECT_TRUE(e.find("ok")->as_bool());
  EXPECT_EQ(json::to_compact(*e.find("exit_code")), "3");
  EXPECT_EQ(e.find("state")->as_string(), "completed");
  EXPECT_EQ(e.find("stdout_bytes")->as_u64(), 4u);
  EXPECT_EQ(e.find("stderr_bytes")->as_u64(), 4u);
  // One host: the audit record takes its exit code.
  const auto requests = events.named("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::to_compact(*requests[0].find("exit_code")), "3");
}

// A foreground exec whose client goes away (the daemon raises the client's `gone` on
// Ctrl-C or a killed client) is cancelled, and each of its records says so: ok false and
// the cancelled state in the exec event of every host, in the request event and in the
// audit line, with the exit code that came back. Before, the request event and the
// audit line said ok, and the exec event "completed" beside cancelled and killed.
TEST(ExecHost, AnExecCancelledByItsClientIsRecordedAsCancelled) {
  VORN_START_SSHD(sshd, SshdOptions{});
  for (const std::string selector : {"web1", "web1,web2"}) {
    SCOPED_TRACE(selector);
    EventTail events;
    EngineEnv env;
    env.save_hosts({host_of("web1", *sshd), host_of("web2", *sshd)});
    const std::size_t hosts = selector == "web1" ? 1 : 2;
    const fs::path counter = env.shared_dir() / "runs";
    Blocker a(env, "a");
    auto gone = std::make_shared<OperationLive>();
    auto running = env.spawn(
        Request{exec_on(selector, fmt::format("echo x >> {}; {}", counter.string(), a.command()))},
        ClientInfo{4242, "/work", gone});
    ASSERT_TRUE(eventually([&] { return a.started() && lines_in(counter) == hosts; }));
    gone->cancel();
    Answer answer = within_a_minute(std::move(running), "the cancelled exec");
    a.release();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    const json::Array& results = answer->as_array();
    ASSERT_EQ(results.size(), hosts);
    std::string note = "state=cancelled";
    for (const json::Value& r : results) {
      ASSERT_TRUE(r.find("cancelled")->as_bool()) << json::to_compact(r);
      ASSERT_NE(r.find("hint"), nullptr) << json::to_compact(r);
      note += hosts == 1 ? "; " : fmt::format("; {}: ", r.find("host")->as_string());
      note += r.find("hint")->as_string();
    }
    EXPECT_TRUE(note.starts_with("state=cancelled; ")) << note;

    const auto execs = events.named("exec");
    ASSERT_EQ(execs.size(), hosts);
    for (const json::Value& e : execs) {
      EXPECT_FALSE(e.find("ok")->as_bool()) << json::to_compact(e);
      EXPECT_EQ(e.find("state")->as_string(), "cancelled") << json::to_compact(e);
      EXPECT_TRUE(e.find("cancelled")->as_bool()) << json::to_compact(e);
    }
    // One host: its exit code, whatever came back, is the request's.
    const std::optional<std::int64_t> exit_code =
        hosts == 1 && results[0].find("exit_code")->is_i64()
            ? std::optional<std::int64_t>(results[0].find("exit_code")->as_i64())
        : hosts == 1 && results[0].find("exit_code")->is_u64()
            ? std::optional<std::int64_t>(results[0].find("exit_code")->as_u64())
            : std::nullopt;
    const auto requests = events.named("request");
    ASSERT_EQ(requests.size(), 1u);
    const json::Value& q = requests[0];
    EXPECT_FALSE(q.find("ok")->as_bool()) << json::to_compact(q);
    EXPECT_EQ(q.find("error")->as_string(), note);
    EXPECT_EQ(q.find("error_code"), nullptr) << json::to_compact(q);  // not an error's end
    const std::vector<std::string> lines = env.audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    auto rec = parse_audit_line(lines[0]);
    ASSERT_TRUE(rec.ok()) << lines[0];
    EXPECT_FALSE(rec->ok);
    EXPECT_EQ(rec->error, note);
    EXPECT_EQ(rec->exit_code, exit_code) << lines[0];
  }
}

TEST(ExecHost, BusyWhenEveryAdmissionPlaceIsTaken) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EventTail events;
  EngineEnv env([](Config& c) {
    c.exec_concurrency = 1;
    c.exec_queue_limit = 0;
  });
  env.save_hosts({host_of("web1", *sshd)});
  Blocker a(env, "a");
  auto running = env.spawn(a.exec("web1"));
  ASSERT_TRUE(eventually([&] { return a.started(); }));
  events.skip();
  Answer busy = env.call(Request{exec_on("web1", "echo never")});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), Error(ErrorCode::kBusy, "exec capacity exhausted; command was not sent",
                                "retry later or lower --parallel; inspect "
                                "exec_concurrency/exec_queue_limit/exec_per_host"));
  const auto execs = events.named("exec");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(json::to_compact(execs[0]).substr(json::to_compact(execs[0]).find("\"host\"")),
            R"("host":"web1","sudo":false,"pty":false,)" +
                fmt::format(R"("ms":{},)", execs[0].find("ms")->as_u64()) +
                R"("queue_ms":null,"connect_ms":null,"reconnected":false,"exec_slots_free":0,)"
                R"("admission_free":0,"ok":false,"error_code":"BUSY",)"
                R"("error":"exec capacity exhausted; command was not sent"})");
  a.release();
  ASSERT_TRUE(running.get().ok());
}

TEST(ExecHost, OperationCancelledWhileQueuedNeverSendsItsCommand) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env([](Config& c) { c.exec_per_host = 1; });
  env.save_hosts({host_of("web1", *sshd), host_of("web2", *sshd)});
  const fs::path counter = env.shared_dir() / "runs";
  Blocker a(env, "a");
  ExecParams p =
      exec_on("web1,web2", fmt::format("echo $$ >> {}; {}", counter.string(), a.command()));
  ASSERT_TRUE(env.call(Request{req::ExecStart{"op-q", p}}).ok());
  // One target, one place: the second host waits in admission.
  ASSERT_TRUE(eventually([&] { return a.started(); }));
  Answer c = env.call(Request{req::OperationCancel{"op-q"}});
  ASSERT_TRUE(c.ok()) << c.error().message;
  Answer done = env.call(Request{req::OperationWait{"op-q", 60000}});
  ASSERT_TRUE(done.ok()) << done.error().message;
  ASSERT_TRUE(eventually([&] {
    Answer s = env.call(Request{req::OperationStatus{"op-q"}});
    return s.ok() && s->find("state")->as_string() == "cancelled";
  }));
  Answer s = env.call(Request{req::OperationStatus{"op-q"}});
  const json::Array& results = s->find("result")->as_array();
  ASSERT_EQ(results.size(), 2u);
  const json::Value& queued = results[1];
  EXPECT_EQ(queued.find("host")->as_string(), "web2");
  EXPECT_TRUE(queued.find("cancelled")->as_bool());
  EXPECT_EQ(queued.find("execution_state")->as_string(), "not_started");
  EXPECT_EQ(json::to_compact(*queued.find("error")),
            R"({"code":"USAGE","message":"cancelled before the command was sent"})");
  EXPECT_TRUE(results[0].find("cancelled")->as_bool());
  EXPECT_EQ(lines_in(counter), 1u);  // only the first host's command ran
  EXPECT_EQ(env.engine().limiter().admission_free(), 160u);
}

// An operation whose host has no place for it yet is queued, as its start answered, in
// `operation status` and `operation list` alike, until it gets its turn; then it runs.
// Before, both said running from the moment its task began waiting.
TEST(ExecHost, AnOperationWaitingForItsTurnIsQueuedUntilItRuns) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env([](Config& c) { c.exec_per_host = 1; });
  env.save_hosts({host_of("web1", *sshd)});
  Blocker a(env, "a"), b(env, "b");
  auto holding = env.spawn(a.exec("web1"));
  ASSERT_TRUE(eventually([&] { return a.started(); }));
  const std::size_t admission_free = env.engine().limiter().admission_free();
  Answer started = env.call(Request{req::ExecStart{"op-turn", exec_on("web1", b.command())}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(started->find("state")->as_string(), "queued");
  // What `operation status` and `operation list` say of it.
  using States = std::pair<std::string, std::string>;
  const auto states = [&] {
    Answer status = env.call(Request{req::OperationStatus{"op-turn"}});
    Answer list = env.call(Request{req::OperationList{}});
    std::string listed = "absent";
    for (const json::Value& e : list->as_array()) {
      if (e.find("id")->as_string() == "op-turn") listed = e.find("state")->as_string();
    }
    return States(status->find("state")->as_string(), listed);
  };
  // Its task has begun and its host's run waits for the one place.
  ASSERT_TRUE(eventually([&] { return env.engine().limiter().admission_free() < admission_free; }));
  EXPECT_EQ(states(), States("queued", "queued"));
  a.release();
  ASSERT_TRUE(within_a_minute(std::move(holding), "the first exec").ok());
  ASSERT_TRUE(eventually([&] { return b.started(); }));
  EXPECT_EQ(states(), States("running", "running"));
  b.release();
  Answer done = env.call(Request{req::OperationWait{"op-turn", 60000}});
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(done->find("state")->as_string(), "completed");
}

// However the exec meets the cut (the pool already saw the connection closed, the
// two raced, or the channel open is what finds it closed), the pool replaces it the
// same way: one `conn_drop` "closed", one `connect` event with `replaced` true, one run.
TEST(ExecHost, ClosedPooledConnectionIsReplacedAndTheCommandRunsOnce) {
  enum class Cut { kSeenBeforeTheExec, kRacingTheExec, kAtTheChannelOpen };
  for (Cut cut : {Cut::kSeenBeforeTheExec, Cut::kRacingTheExec, Cut::kAtTheChannelOpen}) {
    SCOPED_TRACE(static_cast<int>(cut));
    VORN_START_SSHD(sshd, SshdOptions{});
    RelayedWeb1 web1(*sshd);
    auto& [events, env, relay, counter] = web1;
    const ExecParams p = exec_on("web1", fmt::format("echo x >> {}", counter.string()));
    ASSERT_TRUE(env.call(Request{p}).ok());
    switch (cut) {
      case Cut::kSeenBeforeTheExec:
        relay.cut();
        ASSERT_TRUE(eventually([&] {
          Answer s = env.call(Request{req::DaemonStatus{}});
          return s.ok() && s->find("connections")->as_array().empty();
        }));
        break;
      case Cut::kRacingTheExec:
        relay.cut();
        break;
      case Cut::kAtTheChannelOpen:
        relay.cut_at_next_request();
        break;
    }
    Answer again = env.call(Request{p});
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(json::to_compact(*again->as_array()[0].find("exit_code")), "0");
    EXPECT_EQ(lines_in(counter), 2u);
    EXPECT_EQ(relay.connections(), 2);
    const auto connects = events.named("connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_TRUE(connects[1].find("replaced")->as_bool());
    const auto drops = events.named("conn_drop");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].find("reason")->as_string(), "closed");
    const auto execs = events.named("exec");
    ASSERT_EQ(execs.size(), 2u);
    EXPECT_FALSE(execs[1].find("reconnected")->as_bool());
  }
}

// A pooled connection whose path went silent (no reset, no close) is given up within
// the request's time limit, and the command runs once, on a fresh connection.
TEST(ExecHost, AStalledPooledConnectionIsGivenUpWithinTheTimeLimit) {
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedWeb1 web1(*sshd);
  auto& [events, env, relay, counter] = web1;
  ExecParams p = exec_on("web1", fmt::format("echo x >> {}; echo ran", counter.string()));
  p.timeout_ms = 20000;
  ASSERT_TRUE(env.call(Request{p}).ok());
  relay.stall_current();
  Answer again = within_a_minute(env.spawn(Request{p}), "exec on the stalled connection");
  ASSERT_TRUE(again.ok()) << again.error().message;
  const json::Value& r = again->as_array()[0];
  EXPECT_EQ(r.find("stdout")->find("text")->as_string(), "ran\n");
  EXPECT_EQ(json::to_compact(*r.find("exit_code")), "0");
  EXPECT_EQ(lines_in(counter), 2u);
  EXPECT_EQ(relay.connections(), 2);
  const auto execs = events.named("exec");
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_TRUE(execs[1].find("reconnected")->as_bool());
  const auto drops = events.named("conn_drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].find("reason")->as_string(), "stalled");
}

// When the whole path is silent, the replacement cannot connect either: the time
// limit ends the request as a TIMEOUT that says the command was not sent, and once
// the path is back the next request connects afresh.
TEST(ExecHost, ATimeLimitThatRunsOutWhileConnectingIsATimeoutAndSendsNothing) {
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedWeb1 web1(*sshd);
  auto& [events, env, relay, counter] = web1;
  ExecParams p = exec_on("web1", fmt::format("echo x >> {}", counter.string()));
  ASSERT_TRUE(env.call(Request{p}).ok());
  relay.pause();
  ExecParams limited = p;
  limited.timeout_ms = 4000;
  Answer stalled = within_a_minute(env.spawn(Request{limited}), "exec on the silent path");
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().code, ErrorCode::kTimeout);
  EXPECT_EQ(stalled.error().message,
            fmt::format("[web1] could not connect to {}@{}:{} within the 4s time limit; the "
                        "command was not sent",
                        TestSshd::login_user(), relay.address(), relay.port()));
  EXPECT_EQ(stalled.error().hint,
            "connecting counts toward the time limit: retry with a longer --timeout, or see what "
            "the connection does with `vorn host test web1`");
  EXPECT_EQ(lines_in(counter), 1u);
  auto execs = events.named("exec");
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_TRUE(execs[1].find("reconnected")->as_bool());
  EXPECT_EQ(execs[1].find("error_code")->as_string(), "TIMEOUT");

  relay.resume();
  Answer back = within_a_minute(env.spawn(Request{p}), "exec once the path is back");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(lines_in(counter), 2u);
  execs = events.named("exec");
  ASSERT_EQ(execs.size(), 3u);
  EXPECT_FALSE(execs[2].find("reconnected")->as_bool());
}

// The time limit counts the wait for the host's turn too: a command queued behind
// another on its host (one place a host) until its limit runs out answers TIMEOUT
// saying it was not sent, and never runs. Before, the limit began once its turn came,
// so the answer came that much later, naming a limit it had passed.
TEST(ExecHost, ATimeLimitCountsTheWaitForTheHostsTurn) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EventTail events;
  EngineEnv env([](Config& c) {
    c.exec_per_host = 1;
    c.exec_queue_timeout_secs = 3600;  // only the command's own limit ends the wait
  });
  env.save_hosts({host_of("web1", *sshd)});
  const fs::path counter = env.shared_dir() / "runs";
  Blocker a(env, "a");
  auto running = env.spawn(a.exec("web1"));
  ASSERT_TRUE(eventually([&] { return a.started(); }));
  events.skip();
  ExecParams p = exec_on("web1", fmt::format("echo x >> {}", counter.string()));
  p.timeout_ms = 2000;
  const Answer queued = within_a_minute(env.spawn(Request{p}), "the queued exec");
  a.release();
  ASSERT_TRUE(running.get().ok());
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error(),
            Error(ErrorCode::kTimeout,
                  "the command waited for its turn on web1 (exec_per_host, exec_concurrency) "
                  "until the 2s time limit ran out; the command was not sent",
                  "the wait for a turn counts toward the time limit: retry with a longer "
                  "--timeout, or once fewer commands run on web1"));
  // The queued one ended first.
  const auto execs = events.named("exec");
  ASSERT_EQ(execs.size(), 2u);
  ASSERT_NE(execs[0].find("error_code"), nullptr) << json::to_compact(execs[0]);
  EXPECT_EQ(execs[0].find("error_code")->as_string(), "TIMEOUT");
  EXPECT_TRUE(execs[0].find("queue_ms")->is_null());
  EXPECT_FALSE(fs::exists(counter));
}

// Requests that come while a connect to their host is under way wait for it and take
// its outcome, whether they wait for the host's slot in the pool or still for their turn
// on the host (two places a host here): a host that accepts and never speaks, whose
// one connection the test ends once every request waits. Each answers with that
// attempt's failure, and a request that comes after the failure tries again. Before,
// each waiting request made a connect of its own, one after another.
TEST(ExecHost, RequestsWaitingOnAConnectTakeItsFailure) {
  FakePeer mute(FakePeer::Kind::kSilent, "", "127.0.0.2");
  EventTail events;
  EngineEnv env([](Config& c) {
    c.connect_timeout_secs = 600;
    c.exec_timeout_secs = 600;
    c.exec_per_host = 2;
  });
  env.save_hosts({host_at("mute", mute.address(), mute.port())});
  const Request exec = Request{exec_on("mute", "true")};
  constexpr std::size_t kRequests = 5;
  const std::size_t admission_free = env.engine().limiter().admission_free();
  std::vector<std::future<Answer>> pending;
  pending.push_back(env.spawn(exec));
  ASSERT_TRUE(eventually([&] { return mute.accepted() == 1; }));
  for (std::size_t i = 1; i < kRequests; ++i) pending.push_back(env.spawn(exec));
  // One more waits for the host's slot in the pool, which the connect holds; the rest
  // for their turn on the host.
  ASSERT_TRUE(eventually([&] {
    const auto slots = env.engine().pool()->snapshot();
    return slots.size() == 1 && slots[0]->lock.waiting() == 1 &&
           env.engine().limiter().admission_free() == admission_free - kRequests;
  }));
  mute.close_held();
  std::vector<Answer> answers;
  for (auto& p : pending) answers.push_back(within_a_minute(std::move(p), "a waiting exec"));
  ASSERT_FALSE(answers[0].ok());
  const Error failed = answers[0].error();
  for (const Answer& a : answers) {
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message, failed.message);
    EXPECT_EQ(a.error().hint, failed.hint);
  }
  EXPECT_EQ(mute.accepted(), 1);
  EXPECT_EQ(events.named("connect").size(), 1u);

  auto later = env.spawn(exec);
  ASSERT_TRUE(eventually([&] { return mute.accepted() == 2; }));
  mute.close_held();
  const Answer again = within_a_minute(std::move(later), "the exec after the failure");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, failed.message);
  EXPECT_EQ(events.named("connect").size(), 2u);
}

// A command that outlives its time limit on a connection that went silent meanwhile:
// the kill's channel open goes unanswered, so the connection is given up rather than
// holding the answer for the kill's whole limit, and the next command connects afresh
// without first waiting on the silent one.
TEST(ExecHost, AKillLeftUnansweredGivesTheConnectionUp) {
  LoginGate gate;
  gate.open();
  SshdOptions o;
  o.extra_config = {gate.force_command()};
  VORN_START_SSHD(sshd, o);
  RelayedWeb1 web1(*sshd);
  auto& [events, env, relay, counter] = web1;
  // Connected beforehand: the time limit below is the command's alone.
  Answer warm = within_a_minute(env.spawn(Request{exec_on("web1", "true")}), "the first exec");
  ASSERT_TRUE(warm.ok()) << warm.error().message;
  Blocker a(env, "a");
  gate.close();
  const int arrived = gate.arrivals();
  ExecParams p = exec_on("web1", a.command());
  p.timeout_ms = 4000;
  auto running = env.spawn(Request{p});
  // At the gate the server has the command and its shell has printed nothing, not even
  // the pid line the kill needs: no kill has been sent yet. From here on nothing the
  // client sends reaches the server, while what the server sends still comes, the pid
  // line included, whenever the time limit runs out.
  ASSERT_TRUE(gate.wait_arrivals(arrived + 1));
  relay.hold_upstream_after(0);
  gate.open();
  Answer stopped = within_a_minute(std::move(running), "the stopped run");
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  const json::Value& r = stopped->as_array()[0];
  EXPECT_TRUE(r.find("timed_out")->as_bool()) << json::to_compact(r);
  EXPECT_EQ(r.find("killed"), nullptr) << json::to_compact(r);  // written only when true

  // The silent connection stays silent; a fresh one is relayed as usual.
  relay.stall_current();
  relay.resume();
  events.skip();
  Answer next = within_a_minute(env.spawn(Request{exec_on("web1", "echo next")}), "the next exec");
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->as_array()[0].find("stdout")->find("text")->as_string(), "next\n");
  const auto execs = events.named("exec");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_FALSE(execs[0].find("reconnected")->as_bool());
  const auto connects = events.named("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_TRUE(connects[0].find("replaced")->as_bool());
  a.release();
}

TEST(ExecHost, ConnectionLostMidCommandIsUnknownAndNotRetried) {
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedWeb1 web1(*sshd);
  auto& [events, env, relay, counter] = web1;
  Blocker a(env, "a");
  auto running = env.spawn(
      Request{exec_on("web1", fmt::format("echo x >> {}; {}", counter.string(), a.command()))});
  ASSERT_TRUE(eventually([&] { return a.started(); }));
  relay.cut();
  Answer lost = running.get();
  a.release();
  ASSERT_TRUE(lost.ok()) << lost.error().message;
  const json::Value& r = lost->as_array()[0];
  EXPECT_EQ(r.find("execution_state")->as_string(), "unknown");
  EXPECT_EQ(r.find("error")->find("code")->as_string(), "REMOTE");
  EXPECT_TRUE(
      r.find("error")->find("message")->as_string().starts_with("connection lost after "
                                                                "the command was sent"))
      << json::to_compact(r);
  EXPECT_EQ(lines_in(counter), 1u);
  const auto execs = events.named("exec");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_TRUE(execs[0].find("ok")->as_bool());
  EXPECT_FALSE(execs[0].find("reconnected")->as_bool());
}

// A run that vorn ended or lost track of is no success, whatever it answered: its audit
// line and its request event say ok false, with what the answer said became of it (a
// time limit's kill, the lost connection), beside the exit code it gave; with several
// hosts each is named with its fate. A command's own exit code, non-zero as it may be, is
// no failure of vorn's. Before, all three read ok, with no error.
TEST(ExecHost, ARunThatVornEndedOrLostIsRecordedNotOk) {
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedWeb1 web1(*sshd);
  auto& [events, env, relay, counter] = web1;
  env.save_hosts({web1.web1(), host_of("web2", *sshd)});
  Blocker endless(env, "endless"), a(env, "a");
  const std::string blocked = fmt::format("echo x >> {}; {}", counter.string(), a.command());
  const auto text_of = [](const json::Value& run, const char* key) {
    const json::Value* v = run.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  struct Case {
    std::string name, selector, command;
    std::optional<std::uint64_t> timeout_ms;
    bool cut;  // web1's connection is cut once both hosts run the command
    // The record's error from the answer's runs, none for a success.
    std::function<std::optional<std::string>(const json::Array&)> error;
  };
  const Case cases[] = {
      {"own exit code", "web1", "exit 3", std::nullopt, false,
       [](const json::Array&) { return std::optional<std::string>(); }},
      {"time limit", "web1", endless.command(), 2000, false,
       [&](const json::Array& runs) {
         const std::string hint = text_of(runs[0], "hint");
         EXPECT_TRUE(hint.starts_with(
             "stopped after 2s; the remote process group was killed (verified). For long work"))
             << hint;
         return std::optional<std::string>("Timeout: " + hint);
       }},
      {"lost connection beside a success", "web1,web2", blocked, std::nullopt, true,
       [&](const json::Array& runs) {
         const json::Value* error = runs[0].find("error");
         EXPECT_NE(error, nullptr) << json::to_compact(runs[0]);
         const std::string message = error ? text_of(*error, "message") : "";
         EXPECT_TRUE(message.starts_with("connection lost after the command was sent")) << message;
         return std::optional<std::string>("web1: Remote: " + message + "; web2: exit 0");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.skip();
    std::filesystem::remove(env.home().audit_log_path());
    std::filesystem::remove(counter);
    ExecParams p = exec_on(c.selector, c.command);
    p.timeout_ms = c.timeout_ms;
    auto running = env.spawn(Request{p});
    if (c.cut) {
      ASSERT_TRUE(eventually([&] { return a.started() && lines_in(counter) == 2; }));
      relay.cut();
      a.release();
    }
    Answer answer = within_a_minute(std::move(running), "the exec");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    const std::optional<std::string> error = c.error(answer->as_array());
    // One host: its exit code, whatever came back, is the request's.
    const json::Value& code = *answer->as_array()[0].find("exit_code");
    const std::optional<std::int64_t> exit_code =
        c.selector != "web1" ? std::nullopt
        : code.is_i64()      ? std::optional<std::int64_t>(code.as_i64())
        : code.is_u64()      ? std::optional<std::int64_t>(code.as_u64())
                             : std::nullopt;
    const auto requests = events.named("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].find("ok")->as_bool(), !error) << json::to_compact(requests[0]);
    const json::Value* said = requests[0].find("error");
    EXPECT_EQ(said ? std::optional<std::string>(said->as_string()) : std::nullopt, error);
    const std::vector<std::string> lines = env.audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    auto rec = parse_audit_line(lines[0]);
    ASSERT_TRUE(rec.ok()) << lines[0];
    EXPECT_EQ(rec->ok, !error) << lines[0];
    EXPECT_EQ(rec->error, error) << lines[0];
    EXPECT_EQ(rec->exit_code, exit_code) << lines[0];
  }
}

// A server that allows one session per connection: commands back to back take the
// place the one before gave back (the server refuses an open that reaches it with the
// close before it), and commands side by side each get a connection of their own.
TEST(ExecHost, OneSessionPerConnectionServesCommandsBackToBackAndSideBySide) {
  SshdOptions o;
  o.max_sessions = 1;
  VORN_START_SSHD(sshd, o);
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  for (int i = 0; i < 20; ++i) {
    Answer a = env.call(Request{exec_on("web1", fmt::format("echo {}", i))});
    ASSERT_TRUE(a.ok()) << i << ": " << a.error().message;
    EXPECT_EQ(a->as_array()[0].find("stdout")->find("text")->as_string(), fmt::format("{}\n", i));
  }
  // One after another, the first connection served them all.
  Answer status = env.call(Request{req::DaemonStatus{}});
  ASSERT_TRUE(status.ok()) << status.error().message;
  const json::Array& conns = status->find("connections")->as_array();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].find("conns"), nullptr) << json::to_compact(conns[0]);

  // Eight at once (the per-host limit) and again as soon as they end, so that opens
  // meet the closes of the round before.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<Answer>> running;
    for (int i = 0; i < 8; ++i) {
      running.push_back(env.spawn(Request{exec_on("web1", fmt::format("echo {}-{}", round, i))}));
    }
    for (int i = 0; i < 8; ++i) {
      Answer a = within_a_minute(std::move(running[i]), "a command side by side");
      ASSERT_TRUE(a.ok()) << round << "-" << i << ": " << a.error().message;
      EXPECT_EQ(a->as_array()[0].find("stdout")->find("text")->as_string(),
                fmt::format("{}-{}\n", round, i));
    }
  }
}

TEST(ExecHost, StoredSecretsAreMaskedInTheOutput) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  env.set_secret("host/web1/password", "login-pw-1");
  env.set_secret("user/api", "api-token-9");
  ExecParams p = exec_on("web1", "echo \"$TOKEN\"; echo login-pw-1; cat");
  p.env_secrets = {{"TOKEN", "api"}};
  p.stdin_b64 = "aW5wdXQK";  // "input\n"
  Answer a = env.call(Request{p});
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->as_array()[0].find("stdout")->find("text")->as_string(),
            "***********\n**********\ninput\n");
}

TEST(ExecHost, AuthenticatesThroughARealAgent) {
  VORN_START_SSHD(sshd, SshdOptions{});
  TempDir agent_dir;
  const std::string sock = (agent_dir / "agent.sock").string();
  ProgramRun agent = run_program({"ssh-agent", "-s", "-a", sock});
  ASSERT_EQ(agent.exit_code, 0) << agent.err;
  const auto pid_at = agent.out.find("SSH_AGENT_PID=");
  ASSERT_NE(pid_at, std::string::npos);
  const int agent_pid = std::stoi(agent.out.substr(pid_at + 14));
  struct StopAgent {
    int pid;
    ~StopAgent() { ::kill(pid, SIGTERM); }
  } stop{agent_pid};
  ASSERT_TRUE(wait_accepting(sock, [&] { return ::kill(agent_pid, 0) == 0; }));
  ScopedEnv env_sock("SSH_AUTH_SOCK", sock.c_str());
  ASSERT_EQ(run_program({"ssh-add", TestSshd::client_key().string()}).exit_code, 0);

  EngineEnv env([](Config& c) { c.use_default_keys = false; });
  Host h = host_of("web1", *sshd);
  h.key.reset();  // only the agent holds the authorized key
  env.save_hosts({h});
  Answer a = env.call(Request{exec_on("web1", "echo via-agent")});
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->as_array()[0].find("stdout")->find("text")->as_string(), "via-agent\n");
}

}  // namespace
}  // namespace vorn::test
