// The engine's gate and its own answers: ping, daemon_status and shutdown, requests
// held behind a waiting shutdown, the grace period, and requests abandoned midway.

#include "engine/engine.hpp"

#include <signal.h>

#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "core/async/race_impl.hpp"
#include "core/json/writer.hpp"
#include "core/version.hpp"
#include "env/engine_env.hpp"
#include "env/event_tail.hpp"
#include "harness/fake_peer.hpp"
#include "harness/net_util.hpp"
#include "os/current_process.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

Request ping() { return Request{req::Ping{}}; }
Request shutdown() { return Request{req::Shutdown{}}; }
Request daemon_status() { return Request{req::DaemonStatus{}}; }

bool ready(const std::future<Answer>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST(Engine, PingAndStatusOfAnIdleEngine) {
  EngineEnv env;
  Answer p = env.call(ping());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(json::to_compact(*p),
            fmt::format(R"({{"pong":true,"version":"{}","pid":{},"sessions":0,"forwards":0}})",
                        build_version(), os::current_pid()));

  Answer s = env.call(daemon_status());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(keys_of(*s),
            (std::vector<std::string>{"version", "pid", "uptime_secs", "home", "event_log",
                                      "event_log_error", "record_errors", "held_records",
                                      "secret_backend", "connections", "sessions", "forwards",
                                      "active_operations", "requests_in_flight"}));
  EXPECT_EQ(s->find("home")->as_string(), env.home().root);
  EXPECT_TRUE(s->find("event_log_error")->is_null());  // its lines are written
  EXPECT_EQ(s->find("event_log")->as_string(), env.home().root + "/logs/events.jsonl");
  EXPECT_EQ(s->find("secret_backend")->as_string(), "File");
  for (const char* empty :
       {"record_errors", "held_records", "connections", "sessions", "forwards"}) {
    EXPECT_EQ(json::to_compact(*s->find(empty)), "[]") << empty;
  }
  EXPECT_EQ(s->find("active_operations")->as_u64(), 0u);
  EXPECT_EQ(s->find("requests_in_flight")->as_u64(), 0u);
}

TEST(Engine, EventLogSwitchedOffShowsNullPath) {
  EngineEnv env([](Config& c) { c.event_log = false; });
  Answer s = env.call(daemon_status());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->find("event_log")->is_null());
  EXPECT_EQ(s->find("home")->as_string(), env.home().root);
}

TEST(Engine, InProcessEngineServesTheSameGate) {
  EngineEnv env({}, /*daemon=*/false);
  EXPECT_FALSE(env.engine().daemon());
  ASSERT_TRUE(env.call(ping()).ok());
  ASSERT_TRUE(env.call(shutdown()).ok());
  EXPECT_FALSE(env.call(ping()).ok());
  // A second shutdown is dispatched again, not refused at the gate.
  Answer again = env.call(shutdown());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(json::to_compact(*again), R"({"stopping":true})");
}

TEST(Engine, RequestsInFlightAreCountedWithoutTheStatusRequestItself) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  Blocker a(env, "a"), b(env, "b");
  auto fa = env.spawn(a.exec("web1"));
  auto fb = env.spawn(b.exec("web1"));
  ASSERT_TRUE(eventually([&] { return a.started() && b.started(); }));
  EXPECT_EQ(env.engine().in_flight(), 2u);
  Answer s = env.call(daemon_status());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->find("requests_in_flight")->as_u64(), 2u);
  ASSERT_EQ(s->find("connections")->as_array().size(), 1u);
  EXPECT_EQ(s->find("connections")->as_array()[0].find("alias")->as_string(), "web1");
  a.release();
  b.release();
  ASSERT_TRUE(fa.get().ok());
  ASSERT_TRUE(fb.get().ok());
  EXPECT_EQ(env.engine().in_flight(), 0u);
}

// A connect under way holds its host's slot in the pool, and the adding of a further
// connection holds the chain it joins, each for as long as the connect lasts: here
// minutes, against a host that accepts and never speaks, or a server whose listener is
// stopped while the connection it has goes on serving. The status answers meanwhile
// with the connections there are, and the connect is still waiting. Before, the status
// waited for the connect to end.
TEST(Engine, StatusAnswersWhileAConnectIsUnderWay) {
  struct Case {
    const char* name;
    const char* host;  // whom the held request connects to
  };
  const Case cases[] = {
      {"a first connection to a host that never speaks", "mute"},
      {"a further connection to a server that takes none", "web1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SshdOptions one;
    one.max_sessions = 1;  // a second command at once needs a second connection
    VORN_START_SSHD(sshd, one);
    auto mute = std::make_unique<FakePeer>(FakePeer::Kind::kSilent);
    EngineEnv env([](Config& cfg) {
      cfg.connect_timeout_secs = 600;
      cfg.exec_timeout_secs = 600;
    });
    Host m = host_of("mute", *sshd);
    m.host = mute->address();
    m.port = mute->port();
    env.save_hosts({host_of("web1", *sshd), m});
    Blocker a(env, "a"), b(env, "b");
    auto first = env.spawn(a.exec("web1"));
    ASSERT_TRUE(eventually([&] { return a.started(); }));

    // Ended before the engine: the held connects go on or fail, and their requests end.
    struct Unhold {
      TestSshd& sshd;
      std::unique_ptr<FakePeer>& mute;
      void now() {
        ::kill(sshd.pid(), SIGCONT);
        mute.reset();
      }
      ~Unhold() { now(); }
    } unhold{*sshd, mute};
    ASSERT_EQ(::kill(sshd->pid(), SIGSTOP), 0);
    auto held = env.spawn(b.exec(c.host));
    // Its socket is there: the connect is made and waits for the server's first words.
    if (std::string_view(c.host) == "mute") {
      ASSERT_TRUE(eventually([&] { return mute->accepted() == 1; }));
    } else {
      ASSERT_TRUE(eventually([&] { return sockets_to(sshd->port()) == 2; }));
    }

    auto status = env.spawn(daemon_status());
    ASSERT_EQ(status.wait_for(60s), std::future_status::ready)
        << "no status within a minute while a connect waits";
    Answer s = status.get();
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(json::to_compact(*s->find("connections")).rfind(R"([{"alias":"web1",)", 0), 0u)
        << json::to_compact(*s->find("connections"));
    EXPECT_EQ(s->find("connections")->as_array().size(), 1u);
    EXPECT_EQ(s->find("connections")->as_array()[0].find("conns"), nullptr)
        << "a connection still being made is not counted";
    EXPECT_EQ(s->find("requests_in_flight")->as_u64(), 2u);
    EXPECT_FALSE(ready(held)) << "the connect was to be still waiting";

    unhold.now();
    a.release();
    b.release();
    ASSERT_TRUE(first.get().ok());
    Answer done = held.get();
    if (std::string_view(c.host) == "web1") {
      ASSERT_TRUE(done.ok()) << done.error().message;
      EXPECT_EQ(done->as_array()[0].find("stdout")->find("text")->as_string(), "released\n");
    }
  }
}

TEST(Engine, RequestsBehindAWaitingShutdownAreHeldThenRefused) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  Blocker a(env, "a");
  auto running = env.spawn(a.exec("web1"));
  ASSERT_TRUE(eventually([&] { return a.started(); }));

  auto stop = env.spawn(shutdown());
  ASSERT_TRUE(eventually([&] { return env.engine().gate_waiting() == 1; }));
  EventTail events;
  const std::size_t audit_before = env.audit_lines().size();
  auto held = env.spawn(Request{req::OperationList{}});
  ASSERT_TRUE(eventually([&] { return env.engine().gate_waiting() == 2; }));
  EXPECT_FALSE(ready(held));
  EXPECT_FALSE(ready(stop));

  a.release();
  Answer done = running.get();
  ASSERT_TRUE(done.ok()) << done.error().message;
  Answer stopped = stop.get();
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(env.engine().shutdown_notify().notified());
  Answer refused = held.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            Error(ErrorCode::kBusy, "daemon is stopping; request was not dispatched"));
  // The exec and the shutdown left records; the refused request none.
  std::vector<std::string> actions;
  for (const auto& e : events.named("request")) actions.push_back(e.find("action")->as_string());
  EXPECT_EQ(actions, (std::vector<std::string>{"exec", "shutdown"}));
  EXPECT_EQ(env.audit_lines().size(), audit_before + 2);
}

TEST(Engine, ShutdownRefusedWithAnActiveOperationReleasesTheRequestsBehindIt) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  Blocker op(env, "op"), a(env, "a");
  ExecParams opp;
  opp.host = "web1";
  opp.command = op.command();
  ASSERT_TRUE(env.call(Request{req::ExecStart{"op-1", opp}}).ok());
  ASSERT_TRUE(eventually([&] { return op.started(); }));
  auto running = env.spawn(a.exec("web1"));
  ASSERT_TRUE(eventually([&] { return a.started(); }));

  auto stop = env.spawn(shutdown());
  ASSERT_TRUE(eventually([&] { return env.engine().gate_waiting() == 1; }));
  auto held = env.spawn(ping());
  ASSERT_TRUE(eventually([&] { return env.engine().gate_waiting() == 2; }));
  a.release();
  Answer refused = stop.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            Error(ErrorCode::kBusy,
                  "active operations must complete or be cancelled before stopping the daemon"));
  EXPECT_FALSE(env.engine().stopping());
  EXPECT_FALSE(env.engine().shutdown_notify().notified());
  Answer served = held.get();
  ASSERT_TRUE(served.ok());
  EXPECT_TRUE(served->find("pong")->as_bool());
  ASSERT_TRUE(running.get().ok());

  ASSERT_TRUE(env.call(Request{req::OperationCancel{"op-1"}}).ok());
  ASSERT_TRUE(eventually([&] { return env.engine().operations()->active_count() == 0; }));
  Answer stopped = env.call(shutdown());
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(env.engine().stopping());
}

TEST(Engine, ShutdownGoesOnAfterTheGraceBesideALongRequest) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.engine().set_shutdown_grace(1s);
  env.save_hosts({host_of("web1", *sshd)});
  Blocker a(env, "a");
  auto running = env.spawn(a.exec("web1"));
  ASSERT_TRUE(eventually([&] { return a.started(); }));
  Answer stopped = env.call(shutdown());
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(ready(running));
  EXPECT_TRUE(read_file(env.home().daemon_log_path())
                  .ends_with(" stopping with requests still in flight after 1s\n"))
      << read_file(env.home().daemon_log_path());
  a.release();
  Answer done = running.get();
  ASSERT_TRUE(done.ok());  // it passed the gate before the shutdown and runs to its end
}

// A daemon whose home is gone cuts the grace short: the shutdown waiting for a request
// in flight goes on at once, and so does one sent after the cut, with no note of a grace
// that was not waited out. Before, each waited out the grace period (here longer than
// the test may run).
TEST(Engine, ACutGraceLetsAShutdownGoOnAtOnce) {
  VORN_START_SSHD(sshd, SshdOptions{});
  for (bool cut_first : {false, true}) {
    EngineEnv env;
    env.engine().set_shutdown_grace(24h);
    env.save_hosts({host_of("web1", *sshd)});
    Blocker a(env, "a");
    auto running = env.spawn(a.exec("web1"));
    ASSERT_TRUE(eventually([&] { return a.started(); }));
    const auto cut = [&] {
      asio::post(env.io(), asio::use_future([&] { env.engine().cut_shutdown_grace(); })).get();
    };
    if (cut_first) cut();
    auto stop = env.spawn(shutdown());
    if (!cut_first) {
      ASSERT_TRUE(eventually([&] { return env.engine().gate_waiting() == 1; }));
      cut();
    }
    const bool stopped = eventually([&] { return ready(stop); });
    EXPECT_FALSE(ready(running)) << cut_first;
    a.release();
    ASSERT_TRUE(stopped) << cut_first;
    Answer answer = stop.get();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_TRUE(env.engine().stopping());
    EXPECT_FALSE(file_exists(env.home().daemon_log_path())) << cut_first;
    ASSERT_TRUE(running.get().ok()) << cut_first;
  }
}

TEST(Engine, AbandonedRequestFreesItsPermitAndItsCount) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  Blocker a(env, "a");
  auto engine = env.engine_ptr();
  const Request request = a.exec("web1");
  // The request races a timer that fires once the command runs; losing, it is
  // cancelled, as a connection task that goes away cancels its request.
  auto abandon = [&]() -> asio::awaitable<bool> {
    auto watch = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!a.started()) {
        t.expires_after(10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    // vorn's race, not Asio's `||`: four threads run the engine's context.
    auto handling = Engine::handle(engine, request, {});
    auto r = co_await race(std::move(handling), watch());
    co_return r.index() == 1;
  };
  auto f = asio::co_spawn(env.io(), abandon(), asio::use_future);
  ASSERT_TRUE(f.get());
  EXPECT_EQ(env.engine().in_flight(), 0u);
  Answer stopped = env.call(shutdown());
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(file_exists(env.home().daemon_log_path()));
  a.release();
}

}  // namespace
}  // namespace vorn::test
