// Channels the server opens for a remote forward: matched to a route,
// counted, and carried to the route's local target.

#include "engine/ssh/forwarded.hpp"

#include <gtest/gtest.h>

#include "engine/ssh/connect.hpp"
#include "harness/fake_peer.hpp"
#include "env/ssh_env.hpp"

namespace vorn::test {
namespace {

// Has a real sshd listen for a remote forward and dials that port from the server's side, so a
// channel passes through route lookup, the per-route counters and a connect to a local FakePeer.
// The steps of the first test share one connection and its counters, so their order matters: later
// counts build on earlier dials. The second test checks the lookup alone, on a table built by
// hand.
TEST(ForwardedChannels, RoutesByAddressThenPortAndCountsPerRoute) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  auto c = env.run(connect_host(env.context(), SshEnv::host_for(*sshd), nullptr));
  ASSERT_TRUE(c.ok()) << c.error().message;
  PooledConn conn = *c;
  // Port 0 leaves the choice to the server; the port it returns is half of each RouteKey in this
  // test.
  auto bound = env.run(conn->listen_forward("127.0.0.1", 0));
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  const std::uint32_t port = *bound;
  FakePeer target(FakePeer::Kind::kSendThenClose, "hello from target\n", "127.0.0.2");
  FakePeer refused(FakePeer::Kind::kRefused, "", "127.0.0.2");

  // Connects to the forwarded port on the server's side and prints what comes back.
  auto dial = [&]() {
    return env.run([&]() -> asio::awaitable<std::string> {
      auto ch = co_await conn->open_channel();
      if (!ch.ok()) co_return ch.error().message;
      (void)co_await ch->request_exec("nc -d 127.0.0.1 " + std::to_string(port));
      std::string out;
      char buf[256];
      for (;;) {
        auto r = co_await ch->read(std::span<char>(buf, sizeof buf));
        // An error ends the output just as end of stream does, so a dial whose target never
        // answered gives an empty string.
        if (!r.ok() || *r == 0) break;
        out.append(buf, *r);
      }
      co_return out;
    }());
  };
  auto stats = [&](const std::string& addr) {
    std::lock_guard lock(conn->route_stats->mutex);
    auto it = conn->route_stats->stats.find(RouteKey{addr, port});
    // A route without counters reads as a default RouteStats; the copy is made while the lock is
    // still held.
    return it == conn->route_stats->stats.end() ? RouteStats{} : it->second;
  };
  auto set_route = [&](const std::string& addr, std::uint16_t target_port) {
    std::lock_guard lock(conn->remote_routes->mutex);
    // Exactly one route is left, so a dial cannot match one from an earlier step. The counters are
    // not reset.
    conn->remote_routes->routes.clear();
    conn->remote_routes->routes[RouteKey{addr, port}] = RouteTarget{"127.0.0.2", target_port};
  };

  set_route("127.0.0.1", target.port());
  EXPECT_EQ(dial(), "hello from target\n");
  EXPECT_EQ(stats("127.0.0.1"), (RouteStats{std::nullopt, 1, 0}));

  // The server names the address as requested; a route registered under
  // another name for the same port is found by its port, and counted there.
  set_route("localhost", target.port());
  EXPECT_EQ(dial(), "hello from target\n");
  EXPECT_EQ(stats("localhost"), (RouteStats{std::nullopt, 1, 0}));

  set_route("127.0.0.1", refused.port());
  EXPECT_EQ(dial(), "");
  RouteStats failed = stats("127.0.0.1");
  // The first dial counted 1 here, the localhost dial went to its own key, and this refused one
  // makes 2: a connection counts even when its target refuses.
  EXPECT_EQ(failed.connections, 2u);
  EXPECT_EQ(failed.failures, 1u);
  EXPECT_EQ(failed.last_error, "connect 127.0.0.2:" + std::to_string(refused.port()) +
                                   ": Connection refused (os error 111)");

  {
    std::lock_guard lock(conn->remote_routes->mutex);
    conn->remote_routes->routes.clear();
  }
  // Without a route nothing comes back, no counter moves, and the SSH connection must survive.
  EXPECT_EQ(dial(), "");
  EXPECT_EQ(stats("127.0.0.1").connections, 2u);
  EXPECT_FALSE(conn->is_closed());
}

TEST(ForwardedChannels, MatchRoutePrefersTheExactKey) {
  RemoteRoutes routes;
  routes.routes[RouteKey{"0.0.0.0", 8080}] = RouteTarget{"a", 1};
  routes.routes[RouteKey{"127.0.0.1", 8080}] = RouteTarget{"b", 2};
  routes.routes[RouteKey{"127.0.0.1", 9090}] = RouteTarget{"c", 3};
  EXPECT_EQ(match_route(routes, "127.0.0.1", 8080)->second.target_host, "b");
  EXPECT_EQ(match_route(routes, "0.0.0.0", 8080)->second.target_host, "a");
  EXPECT_EQ(match_route(routes, "localhost", 9090)->second.target_host, "c");
  // No key names ::1, so only the port can match; two routes share 8080 and either is accepted.
  auto either = match_route(routes, "::1", 8080);
  ASSERT_TRUE(either.has_value());
  EXPECT_TRUE(either->second.target_host == "a" || either->second.target_host == "b");
  EXPECT_FALSE(match_route(routes, "127.0.0.1", 1).has_value());
}

}  // namespace
}  // namespace vorn::test
