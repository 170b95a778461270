// The pool against real servers: reuse, concurrency, replacement, jump
// chains, growth past MaxSessions, listing and dropping.

#include "engine/ssh/pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/async/deadline_impl.hpp"
#include "core/async/sleep.hpp"
#include "engine/ssh/connect.hpp"
#include "engine/ssh/connection_actor.hpp"
#include "engine/ssh/sftp.hpp"
#include "env/ssh_env.hpp"
#include "harness/fake_peer.hpp"
#include "harness/net_util.hpp"
#include "harness/relay.hpp"
#include "support/eventually.hpp"
#include "support/strand_layers.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

int logins(const TestSshd& sshd) {
  std::string log = sshd.log();
  int n = 0;
  for (auto pos = log.find("Accepted publickey"); pos != std::string::npos;
       pos = log.find("Accepted publickey", pos + 1)) {
    ++n;
  }
  return n;
}

// Saves the host "web" as the test server reached through `relay`.
void save_relayed_host(SshEnv& env, const TestSshd& sshd, const Relay& relay) {
  Host h = SshEnv::host_for(sshd, "web");
  h.host = relay.address();
  h.port = relay.port();
  env.save_hosts({h});
}

bool contains(const std::vector<std::string>& events, const std::string& part) {
  for (const auto& e : events) {
    if (e.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(Pool, ConcurrentGetsMakeOneConnectAndReuseIt) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  env.save_hosts({SshEnv::host_for(*sshd, "web")});
  Pool pool(env.context_ptr());
  SshEnv::new_events();
  auto [a, b] = env.run([&]() -> asio::awaitable<std::pair<PooledConn, PooledConn>> {
    using namespace asio::experimental::awaitable_operators;
    auto ga = pool.get("web");
    auto gb = pool.get("web");
    auto [ra, rb] = co_await (std::move(ga) && std::move(gb));
    co_return std::pair<PooledConn, PooledConn>(ra.ok() ? *ra : nullptr, rb.ok() ? *rb : nullptr);
  }());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(logins(*sshd), 1);
  auto events = SshEnv::new_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("event":"connect","host":"web","via":null,"target":")"),
            std::string::npos)
      << events[0];
  EXPECT_NE(events[0].find(R"("replaced":false,"ok":true,"ms":)"), std::string::npos);
  EXPECT_NE(events[0].find(R"("auth":"publickey"})"), std::string::npos);

  // A reused connection counts as used from the moment it was handed out: its idle
  // time can be no longer than the time since the get began, however slow the get was.
  std::this_thread::sleep_for(20ms);
  auto get_started = SshConn::Clock::now();
  auto again = env.run(pool.get("web"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, a);
  EXPECT_LE(a->idle_duration(), SshConn::Clock::now() - get_started);
  EXPECT_TRUE(SshEnv::new_events().empty());
}

// A host its caller has resolved (an exec's selection) is connected as given, its
// settings not read again: here an alias no store knows. It shares its alias's entry.
TEST(Pool, AResolvedHostIsConnectedAsGiven) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  Pool pool(env.context_ptr());
  const Host host = SshEnv::host_for(*sshd, "resolved-only");
  EXPECT_FALSE(env.run(pool.get("resolved-only")).ok());
  auto first = env.run(pool.get(host));
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto again = env.run(pool.get(host));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(logins(*sshd), 1);
}

TEST(Pool, ChangedSettingsOrAClosedConnectionReplaceTheEntry) {
  VORN_START_SSHD(sshd, SshdOptions{});
  Relay relay(sshd->address(), sshd->port());
  SshEnv env;
  Host h = SshEnv::host_for(*sshd, "web");
  env.save_hosts({h});
  Pool pool(env.context_ptr());
  auto first = env.run(pool.get("web"));
  ASSERT_TRUE(first.ok());
  h.note = "a note only";
  h.tags = {"x"};
  env.save_hosts({h});
  EXPECT_EQ(*env.run(pool.get("web")), *first);

  h.host = relay.address();
  h.port = relay.port();
  env.save_hosts({h});
  SshEnv::new_events();
  auto second = env.run(pool.get("web"));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(contains(SshEnv::new_events(), R"("replaced":true,"ok":true)"));

  // The server side goes away: the pool notices without traffic and reconnects. The
  // closed connection leaves the pool with its `conn_drop`, the connection the settings
  // replaced without one.
  relay.cut();
  EXPECT_TRUE(eventually([&] { return (*second)->is_closed(); }));
  auto third = env.run(pool.get("web"));
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_NE(*third, *second);
  auto events = SshEnv::new_events();
  EXPECT_TRUE(contains(events, R"("replaced":true,"ok":true)"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(R"("event":"conn_drop","host":"web","reason":"closed")"),
            std::string::npos)
      << events[0];
}

// A channel open that is the first to find the first connection closed (the get
// handed it out before the close was read) has the pool replace it, as a get
// would have: no second connection grows behind the dead one, and the dead one
// leaves with its `conn_drop`.
TEST(Pool, AnOpenThatFindsTheFirstConnectionClosedHasThePoolReplaceIt) {
  VORN_START_SSHD(sshd, SshdOptions{});
  Relay relay(sshd->address(), sshd->port());
  SshEnv env;
  save_relayed_host(env, *sshd, relay);
  auto pool = std::make_shared<Pool>(env.context_ptr());
  auto first = env.run(pool->get("web"));
  ASSERT_TRUE(first.ok());
  SshEnv::new_events();
  relay.cut_at_next_request();
  auto outcome = env.run([&]() -> asio::awaitable<std::string> {
    auto ch = co_await (*first)->open_channel();
    if (!ch.ok()) co_return ch.error().message;
    auto now = co_await pool->get("web");
    if (!now.ok()) co_return now.error().message;
    auto guard = co_await (*first)->next_lock.lock();
    co_return fmt::format("closed {} | replaced {} | grown {}", (*first)->is_closed(),
                          *now != *first && !(*now)->is_closed(), (*first)->next() != nullptr);
  }());
  EXPECT_EQ(outcome, "closed true | replaced true | grown false");
  EXPECT_EQ(relay.connections(), 2);
  // The dead one leaves with its `conn_drop`, as after a get.
  auto events = SshEnv::new_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(R"("event":"conn_drop","host":"web","reason":"closed")"),
            std::string::npos)
      << events[0];
  EXPECT_NE(events[1].find(R"("replaced":true,"ok":true)"), std::string::npos) << events[1];
}

// A renew waits (here for its slot's lock, held as a get holds it) while the engine
// lets go of the pool: the renew keeps the pool it reached until it ends, replaces the
// closed connection there, and the pool goes once it has. A renew that held only the
// way to the pool went on into the freed pool.
TEST(Pool, ARenewKeepsThePoolItReachedUntilItEnds) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  env.save_hosts({SshEnv::host_for(*sshd, "web")});
  auto pool = std::make_shared<Pool>(env.context_ptr());
  auto first = env.run(pool->get("web"));
  ASSERT_TRUE(first.ok()) << first.error().message;
  env.run([&]() -> asio::awaitable<int> {
    co_await (*first)->disconnect();
    co_return 0;
  }());
  ASSERT_TRUE((*first)->is_closed());
  const std::shared_ptr<PoolSlot> slot = pool->snapshot().at(0);
  std::optional<MutexGuard> held = slot->lock.try_lock();
  ASSERT_TRUE(held);

  auto done = std::make_shared<std::promise<Result<PooledConn>>>();
  std::future<Result<PooledConn>> renewed = done->get_future();
  asio::co_spawn(
      env.io(),
      [done, renew = (*first)->renew]() -> asio::awaitable<void> {
        done->set_value(co_await (*renew)());
      },
      asio::detached);
  ASSERT_TRUE(eventually([&] { return slot->lock.waiting() == 1; }));
  pool.reset();
  held->unlock();
  Result<PooledConn> fresh = renewed.get();
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  ASSERT_TRUE(*fresh);
  EXPECT_NE(*fresh, *first);
  EXPECT_FALSE((*fresh)->is_closed());
  // The pool's table let go of the slot: the pool is gone.
  EXPECT_TRUE(eventually([&] { return slot.use_count() == 1; })) << slot.use_count();
}

TEST(Pool, JumpChainsOfTwoHopsSendTheFixedOriginator) {
  SshdOptions debug;
  debug.log_level = "DEBUG";
  VORN_START_SSHD(j1, debug);
  debug.address = "127.0.0.2";
  VORN_START_SSHD(j2, debug);
  SshdOptions target_options;
  target_options.address = "127.0.0.3";
  VORN_START_SSHD(target, target_options);
  SshEnv env;
  Host t = SshEnv::host_for(*target, "T");
  t.jump = "J1 , J2";
  // A ProxyCommand that could never run: the jump connection wins.
  t.proxy_command = "vorn-no-such-proxy";
  env.save_hosts({SshEnv::host_for(*j1, "J1"), SshEnv::host_for(*j2, "J2"), t});
  Pool pool(env.context_ptr());
  SshEnv::new_events();
  auto conn = env.run(pool.get("T"));
  ASSERT_TRUE(conn.ok()) << conn.error().message << " | " << conn.error().hint.value_or("");
  EXPECT_EQ((*conn)->jump->alias, "J2");
  EXPECT_EQ((*conn)->jump->jump->alias, "J1");
  auto ch = env.run((*conn)->open_channel());
  EXPECT_TRUE(ch.ok());
  // Each jump server was asked for a direct-tcpip channel from 127.0.0.1 port 0.
  EXPECT_NE(j1->log().find("originator 127.0.0.1 port 0, target 127.0.0.2 port " +
                           std::to_string(j2->port())),
            std::string::npos);
  EXPECT_NE(j2->log().find("originator 127.0.0.1 port 0, target 127.0.0.3 port " +
                           std::to_string(target->port())),
            std::string::npos);
  auto events = SshEnv::new_events();
  EXPECT_TRUE(contains(events, R"("host":"J2","via":"J1","target")"));
  EXPECT_TRUE(contains(events, R"("jump":"J1")"));
  EXPECT_TRUE(contains(events, R"("host":"T","via":null)"));

  auto rows = pool.list();
  std::vector<std::string> aliases;
  for (const auto& r : rows) aliases.push_back(r.alias);
  EXPECT_EQ(aliases, (std::vector<std::string>{"J1", "J2", "T"}));
  env.run([&]() -> asio::awaitable<int> {
    co_await pool.disconnect("J2");
    co_return 0;
  }());
  EXPECT_TRUE(
      contains(SshEnv::new_events(), R"("event":"conn_drop","host":"J2","reason":"requested")"));
  // The dropped jump connection is gone, and with it the connection that ran through it.
  EXPECT_TRUE(eventually([&] { return (*conn)->is_closed(); }));
  rows = pool.list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].alias, "J1");
}

// A connection is made inside the connect's race against its time limit, whose
// sides run on the race's strand. The connection lives on long after that race:
// its strand must sit on the workers' executor, not on the race's strand (every
// step of every later exec would pass through both queues), also for a jump
// host's connection and the connection made through it.
TEST(Pool, EachConnectionHasOneStrandOfItsOwnAfterTheConnectRace) {
  VORN_START_SSHD(jump, SshdOptions{});
  SshdOptions target_options;
  target_options.address = "127.0.0.2";
  VORN_START_SSHD(target, target_options);
  SshEnv env;
  Host t = SshEnv::host_for(*target, "T");
  t.jump = "J";
  env.save_hosts({SshEnv::host_for(*jump, "J"), t});
  Pool pool(env.context_ptr());
  auto via_jump = env.run(pool.get("T"));
  ASSERT_TRUE(via_jump.ok()) << via_jump.error().message;
  ASSERT_NE((*via_jump)->jump, nullptr);
  auto direct = env.run(connect_host(env.context(), SshEnv::host_for(*jump), nullptr));
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  const std::pair<const char*, std::shared_ptr<SshConn>> conns[] = {
      {"made directly", *direct},
      {"the pool's jump host", (*via_jump)->jump},
      {"the pool's host behind it", *via_jump},
  };
  for (const auto& [what, conn] : conns) {
    EXPECT_EQ(strand_layers(conn->client->strand()), 1) << what;
  }
  // Still usable: a channel opens on the host behind the jump.
  EXPECT_TRUE(env.run((*via_jump)->open_channel()).ok());
}

TEST(Pool, JumpSettingsErrors) {
  SshEnv env;
  FakePeer refused(FakePeer::Kind::kRefused, "", "127.0.0.2");
  Host a, b, self, t, j1, blank;
  a.alias = "A";
  a.host = "127.0.0.2";
  a.jump = "B";
  b.alias = "B";
  b.host = "127.0.0.2";
  b.jump = "A";
  self.alias = "S";
  self.host = "127.0.0.2";
  self.jump = "S";
  j1.alias = "J1";
  j1.host = "127.0.0.2";
  j1.port = refused.port();
  j1.user = "u";
  t.alias = "T";
  t.host = "10.255.255.1";
  t.jump = "J1";
  blank.alias = "Z";
  blank.host = "127.0.0.2";
  blank.port = refused.port();
  blank.jump = " , ";
  env.save_hosts({a, b, self, t, j1, blank});
  Pool pool(env.context_ptr());
  auto r = env.run(pool.get("A"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kUsage, "jump host cycle: A -> B -> A",
                             "fix the jump settings: `vorn host edit A --no-jump` or point it at "
                             "another host"));
  EXPECT_EQ(env.run(pool.get("S")).error().message, "jump host cycle: S -> S");
  auto hop = env.run(pool.get("T"));
  ASSERT_FALSE(hop.ok());
  EXPECT_EQ(hop.error().message.rfind("jump host 'J1': connect to u@127.0.0.2:", 0), 0u)
      << hop.error().message;
  EXPECT_EQ(hop.error().hint->rfind("nothing listens on that port", 0), 0u);
  // A blank jump list is no jump host: Z is tried directly (and refused).
  EXPECT_EQ(env.run(pool.get("Z")).error().message.rfind("connect to @127.0.0.2:", 0), 0u);
  auto unknown = env.run(pool.get("nobody-by-that-name"));
  EXPECT_EQ(unknown.error().code, ErrorCode::kNotFound);
}

TEST(Pool, ChannelsGrowPastMaxSessionsUpToEightConnections) {
  SshdOptions one;
  one.max_sessions = 1;
  VORN_START_SSHD(sshd, one);
  SshEnv env;
  env.save_hosts({SshEnv::host_for(*sshd, "busy")});
  Pool pool(env.context_ptr());
  auto result = env.run([&]() -> asio::awaitable<std::string> {
    auto first = co_await pool.get("busy");
    if (!first.ok()) co_return first.error().message;
    std::vector<Channel> channels;
    for (int i = 0; i < 8; ++i) {
      auto ch = co_await (*first)->open_channel();
      if (!ch.ok()) co_return "open " + std::to_string(i) + ": " + ch.error().message;
      channels.push_back(std::move(*ch));
    }
    auto ninth = co_await (*first)->open_channel();
    if (ninth.ok()) co_return "ninth opened";
    std::string out = std::string(error_code_name(ninth.error().code)) + " " +
                      ninth.error().message + " | " + ninth.error().hint.value_or("");
    // A channel closed on the first connection is used again before any other.
    channels.front() = Channel();
    Channel again;
    for (int i = 0; i < 50 && !again.valid(); ++i) {
      auto r = co_await (*first)->open_channel();
      if (r.ok()) again = std::move(*r);
    }
    auto rows = pool.list();
    out += " | conns " + std::to_string(rows.empty() ? 0 : rows[0].conns);
    co_return out;
  }());
  EXPECT_EQ(result,
            "BUSY 'busy' refuses more channels: 8 connections are open and each is full (sshd "
            "MaxSessions) | close idle sessions (`vorn session list`, `session close`) or let "
            "running jobs finish, then retry | conns 8");
  EXPECT_EQ(logins(*sshd), 8);
}

TEST(Pool, AnOpenItsCallerGaveUpOnAddsNoConnection) {
  VORN_START_SSHD(sshd, SshdOptions{});
  Relay relay(sshd->address(), sshd->port());
  SshEnv env;
  save_relayed_host(env, *sshd, relay);
  Pool pool(env.context_ptr());
  auto first = env.run(pool.get("web"));
  ASSERT_TRUE(first.ok());
  relay.pause();  // the open gets no answer
  auto opened = env.run([&]() -> asio::awaitable<bool> {
    // As a caller that checks its own cancellation (instead of taking
    // exceptions) does it.
    auto open = [&]() -> asio::awaitable<Result<Channel>> {
      co_await asio::this_coro::throw_if_cancelled(false);
      co_return co_await (*first)->open_channel();
    };
    auto r = co_await with_deadline(open(), std::chrono::steady_clock::now() + 200ms);
    co_return r.has_value();
  }());
  EXPECT_FALSE(opened);
  EXPECT_EQ(relay.connections(), 1);
  auto next = env.run([&]() -> asio::awaitable<bool> {
    auto guard = co_await (*first)->next_lock.lock();
    co_return (*first)->next() != nullptr;
  }());
  EXPECT_FALSE(next);
}

// A dropped connection is ended at once, whoever still holds it: the connections
// grown behind it go with it, and no socket of theirs stays open. A drop that only
// let go of the pool's reference left every socket to the holders' whim (and a
// session libssh had let go of open for good).
TEST(Pool, EveryDropEndsTheConnectionAndItsChainAndLeavesNoSocket) {
  SshdOptions one;
  one.max_sessions = 1;  // the second channel grows a second connection
  VORN_START_SSHD(sshd, one);
  SshEnv env;
  env.save_hosts({SshEnv::host_for(*sshd, "web")});
  auto pool = std::make_shared<Pool>(env.context_ptr());
  struct Drop {
    const char* reason;
    std::function<asio::awaitable<void>(PooledConn)> drop;
  };
  const Drop drops[] = {
      {"requested", [&](PooledConn) { return pool->disconnect("web"); }},
      {"stalled", [](PooledConn c) { return c->give_up(std::chrono::seconds(1)); }},
  };
  for (const Drop& d : drops) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(fmt::format("{} #{}", d.reason, round));
      auto conn = env.run(pool->get("web"));
      ASSERT_TRUE(conn.ok()) << conn.error().message;
      std::vector<OpenedChannel> held;
      for (int i = 0; i < 2; ++i) {
        auto opened = env.run((*conn)->open_channel_and_conn());
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        held.push_back(std::move(*opened));
      }
      ASSERT_NE(held[0].conn, held[1].conn);
      EXPECT_EQ(sockets_to(sshd->port()), 2u);
      SshEnv::new_events();
      env.run([&]() -> asio::awaitable<int> {
        co_await d.drop(*conn);
        co_return 0;
      }());
      EXPECT_TRUE(contains(SshEnv::new_events(), fmt::format(R"("reason":"{}")", d.reason)));
      // Still held, as by requests on their way: ended all the same.
      EXPECT_TRUE(held[0].conn->is_closed());
      EXPECT_TRUE(held[1].conn->is_closed());
      EXPECT_TRUE(eventually([&] { return sockets_to(sshd->port()) == 0; }))
          << sockets_to(sshd->port()) << " sockets left";
      held.clear();
      *conn = nullptr;
      EXPECT_EQ(sockets_to(sshd->port()), 0u);
    }
  }
}

// Requests waiting on a connection that is dropped end with an error rather than
// wait for good: a command's output on a channel, and an SFTP reply that is not
// coming (the server's open of a FIFO waits for a writer). Their tasks end with
// them, which the leak check at exit sees: a reader left waiting held its
// connection, and the connection it.
TEST(Pool, ADroppedConnectionEndsTheRequestsWaitingOnIt) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  env.save_hosts({SshEnv::host_for(*sshd, "web")});
  Pool pool(env.context_ptr());
  char dir_template[] = "/tmp/vorn-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string fifo = dir + "/never-written";
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);

  auto outcome = env.run([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await pool.get("web");
    if (!conn.ok()) co_return conn.error().message;
    auto ch = co_await (*conn)->open_channel();
    if (!ch.ok()) co_return ch.error().message;
    if (auto r = co_await ch->request_exec("cat"); !r.ok()) co_return r.error().message;
    auto sftp = co_await open_sftp_session(*conn);
    if (!sftp.ok()) co_return sftp.error().message;
    sftp::Writer open;
    open.str(fifo).u32(kSftpRead).attrs({});
    auto sent = co_await (*sftp)->send(sftp::kOpen, open.take());
    if (!sent.ok()) co_return sent.error().text;

    auto waits = [&]() -> asio::awaitable<std::string> {
      auto reply = [&]() -> asio::awaitable<std::string> {
        auto r = co_await (*sftp)->wait_reply(*sent);
        co_return r.ok() ? "sftp answered" : "sftp failed";
      };
      auto output = [&]() -> asio::awaitable<std::string> {
        char buf[16];
        auto r = co_await ch->read(std::span<char>(buf, sizeof buf));
        co_return r.ok() ? "channel read " + std::to_string(*r) : "channel failed";
      };
      auto [a, b] = co_await (reply() && output());
      co_return a + ", " + b;
    };
    auto drop = [&]() -> asio::awaitable<void> {
      // Only so that both waits have begun: a wait begun after the drop ends too.
      (void)co_await sleep_for(std::chrono::milliseconds(200));
      co_await pool.disconnect("web");
    };
    auto both = [&]() -> asio::awaitable<std::string> { co_return co_await (waits() && drop()); };
    // A guard against waiting for good, which is the fault, not a time limit.
    auto ended = co_await with_deadline(both(), std::chrono::steady_clock::now() + 60s);
    co_return ended.value_or("still waiting after the drop");
  }());
  EXPECT_EQ(outcome, "sftp failed, channel failed");
  EXPECT_EQ(sockets_to(sshd->port()), 0u);

  // The server's open waits on: a writer that comes and goes lets it end.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
  std::filesystem::remove_all(dir);
}

TEST(Pool, ConnectionsMadeOutsideThePoolNeverGrow) {
  SshdOptions one;
  one.max_sessions = 1;
  VORN_START_SSHD(sshd, one);
  SshEnv env;
  auto result = env.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await connect_host(env.context(), SshEnv::host_for(*sshd), nullptr);
    if (!conn.ok()) co_return conn.error().message;
    auto a = co_await (*conn)->open_channel();
    auto b = co_await (*conn)->open_channel();
    if (b.ok()) co_return "second opened";
    // The refused channel was only freed: the connection and its first channel still work.
    auto exec = co_await a->request_exec("echo still");
    char buf[16];
    auto n = co_await a->read(std::span<char>(buf, sizeof buf));
    co_return b.error().message + " | " + (exec.ok() && n.ok() ? std::string(buf, *n) : "dead");
  }());
  // libssh's text names its own channel number and the server's reason code.
  EXPECT_EQ(result.rfind("open channel on 't1': Channel opening failure: channel ", 0), 0u)
      << result;
  EXPECT_TRUE(result.ends_with(") open failed | still\n")) << result;
}

}  // namespace
}  // namespace vorn::test
