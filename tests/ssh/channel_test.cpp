// Channels and the connection actor against real servers: data both ways,
// exit states, abandoned opens, closed and stalled connections, keepalives
// sharing the global-request queue with forward requests.

#include "engine/ssh/channel.hpp"

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/async/deadline_impl.hpp"
#include "engine/ssh/connect.hpp"
#include "harness/relay.hpp"
#include "env/ssh_env.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::string> read_all(Channel& ch, ChannelStream stream = ChannelStream::kStdout) {
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    auto r = co_await ch.read(std::span<char>(buf), stream);
    if (!r.ok() || *r == 0) break;
    out.append(buf.data(), *r);
  }
  co_return out;
}

PooledConn connect(SshEnv& env, const Host& h) {
  auto c = env.run(connect_host(env.context(), h, nullptr));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return c.ok() ? *c : nullptr;
}

bool closed_within(const PooledConn& c, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!c->is_closed() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  return c->is_closed();
}

TEST(Channel, MovesMegabytesBothWaysAndReportsExitStates) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  PooledConn conn = connect(env, SshEnv::host_for(*sshd));
  ASSERT_TRUE(conn);
  std::string sent(6 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
  auto echoed = env.run([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto ch = co_await conn->open_channel();
    if (!ch.ok()) co_return ch.error().message;
    (void)co_await ch->request_exec("cat");
    auto writer = [&]() -> asio::awaitable<void> {
      (void)co_await ch->write(sent);
      (void)co_await ch->send_eof();
    };
    std::string got = co_await (read_all(*ch) && writer());
    co_return got;
  }());
  EXPECT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent);

  struct Case {
    const char* command;
    std::optional<std::uint32_t> status;
    std::optional<std::string> signal;
  } cases[] = {
      {"exit 7", 7u, std::nullopt},
      {"kill -TERM $$", std::nullopt, "TERM"},
  };
  for (const auto& c : cases) {
    auto exit = env.run([&]() -> asio::awaitable<Result<ChannelExit>> {
      auto ch = co_await conn->open_channel();
      if (!ch.ok()) co_return ch.error();
      (void)co_await ch->request_exec(c.command);
      (void)co_await read_all(*ch);
      co_return co_await ch->wait_exit();
    }());
    ASSERT_TRUE(exit.ok()) << c.command;
    EXPECT_EQ(exit->exit_status, c.status) << c.command;
    EXPECT_EQ(exit->exit_signal, c.signal) << c.command;
  }
}

// A reader of one stream, and the exit waiter, wait without asking the library
// while bytes of the other stream arrive: each must still see its own bytes, its
// end and the exit state, whichever stream is busy and whichever comes last.
TEST(Channel, EachStreamAndTheExitStateArriveWholeWhileTheOtherStreamIsBusy) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  PooledConn conn = connect(env, SshEnv::host_for(*sshd));
  ASSERT_TRUE(conn);
  struct Case {
    const char* command;
    std::string out, err;
    std::uint32_t status;
  } cases[] = {
      {"head -c 3000000 /dev/zero | tr '\\0' a; printf tail >&2; exit 4",
       std::string(3000000, 'a'), "tail", 4},
      {"head -c 3000000 /dev/zero | tr '\\0' b >&2; printf out", "out",
       std::string(3000000, 'b'), 0},
      {"for i in 1 2 3; do printf o$i; printf e$i >&2; sleep 0.1; done; exit 9", "o1o2o3",
       "e1e2e3", 9},
      {"exit 3", "", "", 3},
  };
  for (const auto& c : cases) {
    struct Got {
      std::string out, err;
      Result<ChannelExit> exit = ChannelExit{};
    };
    auto got = env.run([&]() -> asio::awaitable<Got> {
      using namespace asio::experimental::awaitable_operators;
      Got g;
      auto ch = co_await conn->open_channel();
      if (!ch.ok()) co_return g;
      (void)co_await ch->request_exec(c.command);
      (void)co_await ch->send_eof();
      std::vector<char> buf(65536);
      const std::function<void(std::string_view)> sink = [&](std::string_view chunk) {
        g.out.append(chunk);
      };
      auto out = [&]() -> asio::awaitable<void> {
        (void)co_await ch->read_to_end(std::span<char>(buf), ChannelStream::kStdout, sink);
      };
      auto err = [&]() -> asio::awaitable<void> {
        g.err = co_await read_all(*ch, ChannelStream::kStderr);
      };
      auto exit = [&]() -> asio::awaitable<void> { g.exit = co_await ch->wait_exit(); };
      co_await (out() && err() && exit());
      co_return g;
    }());
    EXPECT_TRUE(got.out == c.out) << c.command << ": " << got.out.size() << " bytes of stdout";
    EXPECT_TRUE(got.err == c.err) << c.command << ": " << got.err.size() << " bytes of stderr";
    ASSERT_TRUE(got.exit.ok()) << c.command;
    EXPECT_EQ(got.exit->exit_status, c.status) << c.command;
  }
}

TEST(Channel, AnOpenAbandonedBeforeTheAnswerIsClosedOnceConfirmed) {
  // One session per connection: a channel leaked on the server would block
  // every later open.
  SshdOptions one;
  one.max_sessions = 1;
  VORN_START_SSHD(sshd, one);
  Relay relay(sshd->address(), sshd->port());
  SshEnv env;
  Host h = SshEnv::host_for(*sshd);
  h.host = relay.address();
  h.port = relay.port();
  PooledConn conn = connect(env, h);
  ASSERT_TRUE(conn);
  relay.pause();
  auto abandoned = env.run([&]() -> asio::awaitable<bool> {
    auto open = conn->open_channel();
    auto r = co_await with_deadline(std::move(open), std::chrono::steady_clock::now() + 200ms);
    co_return r.has_value();
  }());
  EXPECT_FALSE(abandoned);
  relay.resume();
  auto later = env.run([&]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 50; ++i) {
      auto ch = co_await conn->open_channel();
      if (ch.ok()) {
        (void)co_await ch->request_exec("echo free");
        co_return co_await read_all(*ch);
      }
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return "never opened";
  }());
  EXPECT_EQ(later, "free\n");
}

TEST(Channel, ADroppedConnectionIsFoundClosedAndItsChannelsFail) {
  VORN_START_SSHD(sshd, SshdOptions{});
  Relay relay(sshd->address(), sshd->port());
  SshEnv env;
  Host h = SshEnv::host_for(*sshd);
  h.host = relay.address();
  h.port = relay.port();
  PooledConn conn = connect(env, h);
  ASSERT_TRUE(conn);
  auto ch = env.run(conn->open_channel());
  ASSERT_TRUE(ch.ok());
  EXPECT_FALSE(conn->is_closed());
  relay.cut();
  EXPECT_TRUE(closed_within(conn, 30s));
  auto r = env.run([&]() -> asio::awaitable<Result<std::size_t>> {
    char buf[8];
    co_return co_await ch->read(std::span<char>(buf, sizeof buf));
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kConnect);
  auto again = env.run(conn->open_channel());
  EXPECT_FALSE(again.ok());
}

TEST(Channel, KeepalivesDetectAStalledPath) {
  // OpenSSH and dropbear answer keepalives alike.
  for (SshdBinary binary : kOpenSshAndDropbear) {
    SshdOptions o;
    o.binary = binary;
    VORN_START_SSHD(sshd, o);
    Relay relay(sshd->address(), sshd->port());
    SshEnv env;
    env.context().config.keepalive_secs = 1;
    Host h = SshEnv::host_for(*sshd);
    h.host = relay.address();
    h.port = relay.port();
    PooledConn conn = connect(env, h);
    ASSERT_TRUE(conn);
    // Answered keepalives keep an idle connection up.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(conn->is_closed());
    // A channel still held when the connection is given up fails, and letting
    // it go afterwards touches nothing that libssh freed with the session.
    auto held = env.run([&]() -> asio::awaitable<Result<Channel>> {
      auto ch = co_await conn->open_channel();
      if (ch.ok()) (void)co_await ch->request_exec("sleep 60");
      co_return ch;
    }());
    ASSERT_TRUE(held.ok());
    relay.pause();
    // So is an open abandoned while the path stalls (parked until answered).
    auto abandoned = env.run([&]() -> asio::awaitable<bool> {
      auto open = conn->open_channel();
      auto r = co_await with_deadline(std::move(open), std::chrono::steady_clock::now() + 200ms);
      co_return r.has_value();
    }());
    EXPECT_FALSE(abandoned);
    EXPECT_TRUE(closed_within(conn, 30s)) << sshd_name(binary);
    auto read = env.run([&]() -> asio::awaitable<Result<std::size_t>> {
      char buf[8];
      co_return co_await held->read(std::span<char>(buf, sizeof buf));
    }());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, ErrorCode::kTimeout);
    held = Error();  // released on the connection's strand, before the open below
    auto r = env.run(conn->open_channel());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().message,
        "open channel on 't1': ssh: keepalive timeout: the server did not answer 3 keepalives");
    conn.reset();  // the session goes, and the parked open with it
  }
}

TEST(Channel, ForwardRequestsAndKeepalivesShareOneQueue) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  env.context().config.keepalive_secs = 1;
  PooledConn conn = connect(env, SshEnv::host_for(*sshd));
  ASSERT_TRUE(conn);
  // A probe goes out after a whole keepalive interval without traffic; the
  // idle periods let one go out before each forward request, which must
  // still get its own answer.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(2300ms);
    auto bound = env.run(conn->listen_forward("127.0.0.1", 0));
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    EXPECT_GT(*bound, 0u);
    auto cancelled = env.run(conn->cancel_forward("127.0.0.1", *bound));
    EXPECT_TRUE(cancelled.ok()) << cancelled.error().message;
    auto missing = env.run(conn->cancel_forward("127.0.0.1", *bound));
    EXPECT_FALSE(missing.ok());
  }
  EXPECT_FALSE(conn->is_closed());
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

TEST(Channel, ReKeysKeepTheConnectionWhenTheHostKeyStaysTheSame) {
  // The server re-keys every 64 KiB; after each key exchange the connection
  // compares the server's key with the one it accepted.
  SshdOptions o;
  o.log_level = "DEBUG";
  o.extra_config = {"RekeyLimit 64K"};
  VORN_START_SSHD(sshd, o);
  SshEnv env;
  PooledConn conn = connect(env, SshEnv::host_for(*sshd));
  ASSERT_TRUE(conn);
  auto got = env.run([&]() -> asio::awaitable<std::size_t> {
    auto ch = co_await conn->open_channel();
    if (!ch.ok()) co_return 0;
    (void)co_await ch->request_exec("head -c 1000000 /dev/zero");
    co_return (co_await read_all(*ch)).size();
  }());
  EXPECT_EQ(got, 1000000u);
  EXPECT_FALSE(conn->is_closed());
  std::string log = sshd->log();
  int kexinits = 0;
  for (auto p = log.find("SSH2_MSG_KEXINIT sent"); p != std::string::npos;
       p = log.find("SSH2_MSG_KEXINIT sent", p + 1)) {
    ++kexinits;
  }
  EXPECT_GT(kexinits, 2);
}

}  // namespace
}  // namespace vorn::test
