// Housekeeping's pool sweep against a real OpenSSH server: idle connections nobody
// holds go, held ones stay however long they idle, closed ones go even while held.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/daemon/housekeeping.hpp"
#include "engine/ssh/pool.hpp"
#include "env/ssh_env.hpp"
#include "harness/net_util.hpp"
#include "harness/relay.hpp"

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

}  // namespace
}  // namespace vorn::test
