// Remote forwards against a real sshd: the granted port, routing back to a target
// on this machine, counts folded once, the server's refusals told from a connection
// lost under the request, re-establishment after the connection is cut, and stopping.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "engine/daemon/housekeeping.hpp"
#include "engine/forward/forward_tasks.hpp"
#include "engine/ssh/connect.hpp"
#include "engine/ssh/pool.hpp"
#include "env/ssh_env.hpp"
#include "forward/forward_env.hpp"
#include "forward/tcp_peer.hpp"
#include "harness/net_util.hpp"
#include "harness/relay.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

TEST(RemoteForward, RoutesBackCountsOnceAndStops) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("t1", *sshd)});
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);

  ForwardInfo info =
      info_of(forward_add(env, "t1", std::nullopt, "0:127.0.0.1:" + port_text(target.port())));
  const std::uint16_t port = info.spec.bind_port;
  ASSERT_NE(port, 0);
  EXPECT_EQ(info.description, "(t1) 127.0.0.1:" + port_text(port) +
                                  " -> local 127.0.0.1:" + port_text(target.port()));
  EXPECT_TRUE(listed(env, info.id).alive);
  EXPECT_EQ(round_trip(port, "back"), "got:back");
  EXPECT_EQ(round_trip(port, "again"), "got:again");
  ForwardInfo now = listed(env, info.id);
  EXPECT_EQ(now.connections, 2u);
  EXPECT_EQ(listed(env, info.id).connections, 2u);  // folded once

  // A local target that refuses: one failure, however often it is listed.
  const RefusingPort refusing;
  const std::uint16_t refused = refusing.port();
  ForwardInfo bad =
      info_of(forward_add(env, "t1", std::nullopt, "0:127.0.0.1:" + port_text(refused)));
  EXPECT_EQ(round_trip(bad.spec.bind_port, "x"), "");
  ASSERT_TRUE(eventually([&] { return listed(env, bad.id).failures == 1; }));
  ForwardInfo twice = listed(env, bad.id);
  EXPECT_EQ(twice.failures, 1u);
  EXPECT_EQ(twice.connections, 1u);
  EXPECT_EQ(twice.last_error,
            "connect 127.0.0.1:" + port_text(refused) + ": Connection refused (os error 111)");
  EXPECT_EQ(ping_forwards(env), 2u);

  EXPECT_EQ(info_of(forward_stop(env, info.id)), info);
  EXPECT_TRUE(
      eventually([&] { return listen_addresses(port, process_tree(sshd->pid())).empty(); }));
  EXPECT_EQ(ping_forwards(env), 1u);
}

TEST(RemoteForward, ServerRefusalsAndForwardingSettings) {
  struct Case {
    const char* allow;
    bool local_works, remote_works;
  };
  const Case cases[] = {{"no", false, false}, {"local", true, false}, {"remote", false, true}};
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow);
    SshdOptions o;
    o.extra_config = {"Match all", std::string("AllowTcpForwarding ") + c.allow};
    VORN_START_SSHD(sshd, o);
    EngineEnv env;
    env.save_hosts({host_of("t1", *sshd)});
    Answer r = forward_add(env, "t1", std::nullopt, "0:127.0.0.1:" + port_text(target.port()));
    EXPECT_EQ(r.ok(), c.remote_works);
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, ErrorCode::kRemote);
      EXPECT_EQ(r.error().message,
                "server refused remote forward: The request was rejected by the other party");
      EXPECT_EQ(r.error().hint, "sshd may have AllowTcpForwarding disabled, or the port is in use");
    }
    ForwardInfo l = info_of(forward_add(env, "t1", "0:127.0.0.1:" + port_text(target.port())));
    EXPECT_EQ(round_trip(l.spec.bind_port, "L") == "got:L", c.local_works);
    if (!c.local_works) {
      ASSERT_TRUE(eventually([&] { return listed(env, l.id).failures == 1; }));
      EXPECT_EQ(listed(env, l.id).last_error->rfind("t1 could not connect to 127.0.0.1:", 0), 0u);
    }
  }
}

TEST(RemoteForward, GatewayPortsDecidesWhetherTheAskedBindAddressIsHonoured) {
  struct Case {
    const char* gateway_ports;
    const char* listening;  // where the server listens for a bind of 127.0.0.2
  };
  const Case cases[] = {{"no", "127.0.0.1"}, {"clientspecified", "127.0.0.2"}};
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gateway_ports);
    SshdOptions o;
    o.extra_config = {std::string("GatewayPorts ") + c.gateway_ports};
    VORN_START_SSHD(sshd, o);
    EngineEnv env;
    env.save_hosts({host_of("t1", *sshd)});
    ForwardInfo info = info_of(
        forward_add(env, "t1", std::nullopt, "127.0.0.2:0:127.0.0.1:" + port_text(target.port())));
    const std::uint16_t port = info.spec.bind_port;
    ASSERT_NE(port, 0);
    // The record keeps what was asked; the server alone decides where it listens.
    EXPECT_EQ(info.spec.bind_addr, "127.0.0.2");
    EXPECT_EQ(round_trip(port, "here", c.listening), "got:here");
    // Not a connect to the other address: another test's server may listen there.
    EXPECT_EQ(listen_addresses(port, process_tree(sshd->pid())),
              std::set<std::string>{c.listening});
    EXPECT_EQ(info_of(forward_stop(env, info.id)).id, info.id);
    EXPECT_TRUE(
        eventually([&] { return listen_addresses(port, process_tree(sshd->pid())).empty(); }));
  }
}

// What a listener request that gets no grant answers, on a connection made outside
// the pool (so there is no fresh one to go to): the server's refusal (the port is
// taken on the host) stays REMOTE with the hint about sshd's settings; a connection
// cut when the request goes out, or silent for the connect limit, is CONNECT naming
// the lost connection. No route is entered either way.
TEST(RemoteForward, AListenerRequestWithoutAGrantSaysWhatHappened) {
  VORN_START_SSHD(sshd, SshdOptions{});
  const TcpTarget taken(TcpTarget::Kind::kEchoAfterEof);  // its port is in use on the host
  const std::string refused =
      "server refused remote forward: The request was rejected by the other party";
  const std::string sshd_hint = "sshd may have AllowTcpForwarding disabled, or the port is in use";
  const std::string lost_hint =
      "check the host with `vorn host test t1`, then add the forward again";
  struct Case {
    const char* name;
    std::function<void(Relay&)> act;
    bool port_taken;
    ErrorCode code;
    std::string cause;  // the lost connection's, for CONNECT
  };
  const Case cases[] = {
      {"port in use", [](Relay&) {}, true, ErrorCode::kRemote, ""},
      {"cut at the request", [](Relay& r) { r.cut_at_next_request(); }, false, ErrorCode::kConnect,
       "ssh: Socket error: Connection reset by peer"},
      {"stalled", [](Relay& r) { r.stall_current(); }, false, ErrorCode::kConnect,
       "ssh: the connection stalled: nothing came from the server for 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(sshd->address(), sshd->port());
    SshEnv env;
    Host h = SshEnv::host_for(*sshd);
    h.port = relay.port();
    auto made = env.run(connect_host(env.context(), h, nullptr));
    ASSERT_TRUE(made.ok()) << made.error().message;
    PooledConn conn = *made;
    // The handshake has the tests' whole connect limit, which a loaded machine can
    // need. Only the listener request on the path the test stalls is held to two
    // seconds of silence: a server that answers late on a loaded machine (the refusal)
    // must not be taken for one gone silent.
    if (c.cause.find("stalled") != std::string::npos) conn->stall_limit = std::chrono::seconds(2);
    const std::uint16_t port = c.port_taken ? taken.port() : free_tcp_port("127.0.0.1");
    const Spec spec{ForwardKind::kRemote, "127.0.0.1", port, "127.0.0.1", taken.port()};
    c.act(relay);
    auto r = env.run(request_remote_listener(conn, spec));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    if (c.code == ErrorCode::kRemote) {
      EXPECT_EQ(r.error().message, refused);
      EXPECT_EQ(r.error().hint, sshd_hint);
      EXPECT_FALSE(conn->is_closed());
    } else {
      EXPECT_EQ(r.error().message,
                fmt::format("remote forward 127.0.0.1:{}: the connection to t1 was lost ({})", port,
                            c.cause));
      EXPECT_EQ(r.error().hint, lost_hint);
    }
    std::lock_guard lock(conn->remote_routes->mutex);
    EXPECT_TRUE(conn->remote_routes->routes.empty());
  }
}

TEST(RemoteForward, PermitOpenRefusalIsRecorded) {
  SshdOptions o;
  o.extra_config = {"PermitOpen 127.0.0.1:1"};
  VORN_START_SSHD(sshd, o);
  EngineEnv env;
  env.save_hosts({host_of("t1", *sshd)});
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);
  ForwardInfo l = info_of(forward_add(env, "t1", "0:127.0.0.1:" + port_text(target.port())));
  EXPECT_EQ(round_trip(l.spec.bind_port, "L"), "");
  ASSERT_TRUE(eventually([&] { return listed(env, l.id).failures == 1; }));
  const std::string prefix = "t1 could not connect to 127.0.0.1:" + port_text(target.port()) + ": ";
  EXPECT_EQ(listed(env, l.id).last_error->rfind(prefix, 0), 0u) << *listed(env, l.id).last_error;
  EXPECT_EQ(target.accepted(), 0);
}

TEST(RemoteForward, ComesBackAfterTheConnectionIsCutAndStopsWhileDown) {
  VORN_START_SSHD(sshd, SshdOptions{});
  Relay relay(sshd->address(), sshd->port());
  EngineEnv env;
  Host h = host_of("t1", *sshd);
  h.port = relay.port();
  env.save_hosts({h});
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);
  ForwardInfo info =
      info_of(forward_add(env, "t1", std::nullopt, "0:127.0.0.1:" + port_text(target.port())));
  const std::uint16_t port = info.spec.bind_port;
  EXPECT_EQ(round_trip(port, "one"), "got:one");

  // Paused first: the supervisor's next connection waits in the relay until the
  // forward has been seen down, however soon it comes.
  relay.pause();
  relay.cut();
  // The listing tests the connection itself; the supervisor follows within its check.
  EXPECT_TRUE(eventually([&] { return !listed(env, info.id).alive; }));
  relay.resume();
  ForwardInfo back;
  ASSERT_TRUE(eventually([&] { return (back = listed(env, info.id)).alive; }));
  EXPECT_EQ(back.reconnects, 1u);
  EXPECT_EQ(back.connections, 1u);  // the lost connection's count, folded once
  EXPECT_EQ(back.spec.bind_port, port);
  EXPECT_EQ(round_trip(port, "two"), "got:two");
  EXPECT_EQ(listed(env, info.id).connections, 2u);

  // Stopping needs no live connection (the server's session ends with the cut,
  // and no new one can start).
  sshd->stop();
  relay.cut();
  EXPECT_TRUE(eventually([&] { return !listed(env, info.id).alive; }));
  Answer stopped = forward_stop(env, info.id);
  EXPECT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ(ping_forwards(env), 0u);
}

// The daemon's idle sweep drops connections only their pool holds: a remote
// forward's listener keeps its connection.
TEST(RemoteForward, TheIdleSweepKeepsItsConnection) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("t1", *sshd)});
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);
  ForwardInfo info =
      info_of(forward_add(env, "t1", std::nullopt, "0:127.0.0.1:" + port_text(target.port())));
  std::this_thread::sleep_for(20ms);  // idle longer than the sweep's limit below
  std::promise<void> swept;
  auto sweep = [&]() -> asio::awaitable<void> {
    std::shared_ptr<Pool> pool = env.engine().pool();
    co_await sweep_pool(*pool, std::chrono::seconds(0));
    swept.set_value();
  };
  asio::co_spawn(env.io(), sweep(), asio::detached);
  swept.get_future().get();
  EXPECT_TRUE(listed(env, info.id).alive);
  EXPECT_EQ(round_trip(info.spec.bind_port, "kept"), "got:kept");
  EXPECT_EQ(listed(env, info.id).reconnects, 0u);
}

TEST(RemoteForward, BackoffDoublesUpToThirtySeconds) {
  RemoteForwardTiming t;
  std::vector<long> seen{static_cast<long>(t.first_backoff.count())};
  for (int i = 0; i < 6; ++i) {
    seen.push_back(
        static_cast<long>(next_backoff(std::chrono::milliseconds(seen.back()), t).count()));
  }
  EXPECT_EQ(seen, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

// A listener granted after its forward was stopped is withdrawn, never kept.
TEST(RemoteForward, AGrantAfterTheStopIsWithdrawn) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("t1", *sshd)});
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);
  const std::uint16_t port = free_tcp_port("127.0.0.1");
  Spec spec{ForwardKind::kRemote, "127.0.0.1", port, "127.0.0.1", target.port()};
  auto stats = std::make_shared<ForwardStats>();
  auto slot = std::make_shared<ForwardSlot>();
  slot->stopped = true;  // the stop came while the supervisor was asking again
  std::promise<void> done;
  auto run = [&]() -> asio::awaitable<void> {
    // Arguments named first (g++ 12 and class temporaries under co_await).
    std::shared_ptr<Pool> pool = env.engine().pool();
    std::string host = "t1";
    RemoteForwardTiming timing;
    co_await supervise_remote_forward(pool, host, spec, stats, slot, timing);
    done.set_value();
  };
  asio::co_spawn(asio::make_strand(env.io()), run(), asio::detached);
  done.get_future().get();
  EXPECT_FALSE(slot->conn);
  EXPECT_FALSE(stats->listener_up.load());
  EXPECT_TRUE(
      eventually([&] { return listen_addresses(port, process_tree(sshd->pid())).empty(); }));
  auto conn = std::async([&] {
                std::promise<PooledConn> p;
                auto get = [&]() -> asio::awaitable<void> {
                  std::string host = "t1";
                  auto c = co_await env.engine().pool()->get(host);
                  p.set_value(c.ok() ? *c : nullptr);
                };
                asio::co_spawn(env.io(), get(), asio::detached);
                return p.get_future().get();
              }).get();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(conn->remote_routes->mutex);
    return conn->remote_routes->routes.empty();
  }));
}

}  // namespace
}  // namespace vorn::test
