// Housekeeping's pool sweep against a real OpenSSH server: idle connections nobody
// holds go, held ones stay however long they idle, closed ones go even while held.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "engine/daemon/housekeeping.hpp"
#include "engine/ssh/pool.hpp"
#include "env/ssh_env.hpp"
#include "harness/net_util.hpp"
#include "harness/relay.hpp"
#include "support/eventually.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> drops(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    auto at = e.find(R"("event":"conn_drop")");
    if (at == std::string::npos) continue;
    auto host = e.find(R"("host":")", at);
    auto reason = e.find(R"("reason":")", at);
    if (host == std::string::npos || reason == std::string::npos) continue;
    host += 8;
    reason += 10;
    out.push_back(e.substr(host, e.find('"', host) - host) + " " +
                  e.substr(reason, e.find('"', reason) - reason));
  }
  std::sort(out.begin(), out.end());  // the pool's slots come in no fixed order
  return out;
}

std::vector<std::string> listed(Pool& pool) {
  std::vector<std::string> out;
  for (const ConnInfo& row : pool.list()) out.push_back(row.alias);
  return out;
}

TEST(PoolSweep, IdleUnheldGoClosedGoHeldStay) {
  VORN_START_SSHD(sshd, SshdOptions{});
  Relay relay(sshd->address(), sshd->port());
  SshEnv env;
  Host cut = SshEnv::host_for(*sshd, "cut");
  cut.host = relay.address();
  cut.port = relay.port();
  env.save_hosts({SshEnv::host_for(*sshd, "idle"), SshEnv::host_for(*sshd, "held"), cut});
  Pool pool(env.context_ptr());
  std::weak_ptr<SshConn> idle;
  {
    auto conn = env.run(pool.get("idle"));
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    idle = *conn;
  }
  auto held = env.run(pool.get("held"));
  ASSERT_TRUE(held.ok()) << held.error().message;
  auto closed = env.run(pool.get("cut"));
  ASSERT_TRUE(closed.ok()) << closed.error().message;
  SshEnv::new_events();
  auto sweep = [&](std::chrono::seconds limit) {
    return env.run([&]() -> asio::awaitable<int> {
      co_await sweep_pool(pool, limit);
      co_return 0;
    }());
  };

  // Within the idle limit nothing goes.
  sweep(3600s);
  EXPECT_EQ(drops(SshEnv::new_events()), std::vector<std::string>{});
  EXPECT_EQ(listed(pool), (std::vector<std::string>{"cut", "held", "idle"}));

  // The server side of one connection goes away while a task still holds it.
  relay.cut();
  while (!(*closed)->is_closed()) std::this_thread::sleep_for(10ms);
  // Past the limit (0 s: any idleness is longer), only the held live one stays.
  std::this_thread::sleep_for(20ms);
  const std::size_t sockets = sockets_to(sshd->port());
  sweep(0s);
  EXPECT_EQ(drops(SshEnv::new_events()), (std::vector<std::string>{"cut closed", "idle idle"}));
  EXPECT_EQ(listed(pool), std::vector<std::string>{"held"});
  EXPECT_TRUE(idle.expired());
  EXPECT_FALSE((*held)->is_closed());
  // The idle one's socket went with it (it stayed open, in CLOSE-WAIT once the
  // server had closed its side).
  EXPECT_EQ(sockets_to(sshd->port()), sockets - 1);

  // Let go of, the held one goes at the next sweep; the next request connects anew.
  held = Error::internal("released");
  sweep(0s);
  EXPECT_EQ(drops(SshEnv::new_events()), std::vector<std::string>{"held idle"});
  EXPECT_EQ(listed(pool), std::vector<std::string>{});
  EXPECT_EQ(sockets_to(sshd->port()), sockets - 2);
  auto again = env.run(pool.get("idle"));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(listed(pool), std::vector<std::string>{"idle"});
}

// An idle pooled connection that the server closes goes as it ends, its socket with it:
// the pool lets go of it as it leaves the listing, with its one `conn_drop`. Before, the
// entry stayed until the next get or housekeeping pass, and the socket with it, in
// CLOSE-WAIT for up to a pass's interval (12-30 s).
TEST(PoolSweep, AConnectionTheServerClosesLetsGoOfItsSocketAsItEnds) {
  VORN_START_SSHD(sshd, SshdOptions{});
  Relay relay(sshd->address(), sshd->port());
  SshEnv env;
  Host cut = SshEnv::host_for(*sshd, "cut");
  cut.host = relay.address();
  cut.port = relay.port();
  env.save_hosts({cut});
  Pool pool(env.context_ptr());
  std::weak_ptr<SshConn> idle;
  {
    auto conn = env.run(pool.get("cut"));
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    idle = *conn;
  }
  ASSERT_EQ(sockets_to(relay.port()), 1u);
  SshEnv::new_events();
  relay.cut();
  // Nobody but the pool holds it, and no sweep runs: only its own end lets it go.
  EXPECT_TRUE(eventually([&] { return idle.expired(); }));
  EXPECT_EQ(sockets_to(relay.port()), 0u);
  EXPECT_EQ(listed(pool), std::vector<std::string>{});
  EXPECT_EQ(drops(SshEnv::new_events()), std::vector<std::string>{"cut closed"});
  // The next request connects anew.
  auto again = env.run(pool.get("cut"));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(listed(pool), std::vector<std::string>{"cut"});
}

// A pooled connection that the keepalive gives up (its path gone silent) leaves the
// pool with one `conn_drop` "keepalive", whatever finds it first: a get, a channel
// open on it, the housekeeping. So does a host's further connection, taken out of its
// chain by the housekeeping or by a walk that grows past it. Before, only the
// housekeeping wrote one ("closed"); a get or an open that found it first wrote none,
// and neither did a lost further connection. A first connection's drop is written as
// it ends, when it leaves the pool's listing, before anything finds it: before, it
// waited for a finder, which a stop of the daemon in between never was.
TEST(PoolSweep, AConnectionTheKeepaliveGaveUpLeavesOneDropWhateverFindsIt) {
  SshdOptions one;
  one.max_sessions = 1;  // a second channel grows a second connection
  VORN_START_SSHD(sshd, one);
  SshEnv env;
  env.context().config.keepalive_secs = 1;
  struct Case {
    const char* name;
    bool further;  // the host's second connection is lost; its first lives on
    std::function<asio::awaitable<void>(Pool&, const PooledConn& first)> find;
  };
  const auto get = [](Pool& pool, const PooledConn&) -> asio::awaitable<void> {
    (void)co_await pool.get("web");
  };
  const auto open = [](Pool&, const PooledConn& first) -> asio::awaitable<void> {
    (void)co_await first->open_channel_and_conn();
  };
  const auto sweep_then_get = [](Pool& pool, const PooledConn&) -> asio::awaitable<void> {
    co_await sweep_pool(pool, 3600s);
    (void)co_await pool.get("web");
  };
  const auto sweep_then_open = [](Pool& pool, const PooledConn& first) -> asio::awaitable<void> {
    co_await sweep_pool(pool, 3600s);
    (void)co_await first->open_channel_and_conn();
  };
  const Case cases[] = {
      {"a get", false, get},
      {"a channel open on it", false, open},
      {"the housekeeping, then a get", false, sweep_then_get},
      {"the housekeeping, then a walk", true, sweep_then_open},
      {"a walk past it", true, open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(sshd->address(), sshd->port());
    Host h = SshEnv::host_for(*sshd, "web");
    h.host = relay.address();
    h.port = relay.port();
    env.save_hosts({h});
    auto pool = std::make_shared<Pool>(env.context_ptr());
    auto first = env.run(pool->get("web"));
    ASSERT_TRUE(first.ok()) << first.error().message;
    PooledConn lost = *first;
    std::vector<OpenedChannel> held;
    if (c.further) {
      // The first connection's one session is held; the second channel grows the
      // second connection, which alone goes silent.
      for (int i = 0; i < 2; ++i) {
        auto opened = env.run((*first)->open_channel_and_conn());
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        held.push_back(std::move(*opened));
      }
      ASSERT_NE(held[1].conn, *first);
      lost = held[1].conn;
      held.pop_back();
      SshEnv::new_events();
      relay.stall_newest();
    } else {
      SshEnv::new_events();
      relay.stall_current();
    }
    ASSERT_TRUE(eventually([&] { return lost->is_closed(); }));
    ASSERT_TRUE(lost->keepalive_lost());
    std::vector<std::string> events = SshEnv::new_events();
    if (!c.further) {
      EXPECT_EQ(listed(*pool), std::vector<std::string>{});
      EXPECT_EQ(drops(events), std::vector<std::string>{"web keepalive"});
    }
    env.run([&]() -> asio::awaitable<int> {
      co_await c.find(*pool, *first);
      co_return 0;
    }());
    for (std::string& e : SshEnv::new_events()) events.push_back(std::move(e));
    EXPECT_EQ(drops(events), std::vector<std::string>{"web keepalive"});
    if (c.further) {
      EXPECT_FALSE((*first)->is_closed());
    }
    held.clear();
    env.run([&]() -> asio::awaitable<int> {
      co_await pool->disconnect("web");
      co_return 0;
    }());
    SshEnv::new_events();
  }
}

}  // namespace
}  // namespace vorn::test
