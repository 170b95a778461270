#include "engine/ssh/connect.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <optional>
#include <thread>

#include <asio/ip/tcp.hpp>

#include "engine/ssh/channel.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/transport.hpp"
#include "harness/fake_peer.hpp"
#include "env/ssh_env.hpp"

namespace vorn::test {
namespace {

asio::awaitable<std::string> read_all(Channel& ch, ChannelStream stream = ChannelStream::kStdout) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = co_await ch.read(std::span<char>(buf, sizeof buf), stream);
    if (!r.ok() || *r == 0) break;
    out.append(buf, *r);
  }
  co_return out;
}

// On each peer users meet: key login, a new key trusted on first use and then
// known, an exec with its streams and exit status.
TEST(ConnectHost, ExecsACommandAndRecordsTheNewKey) {
  for (SshdBinary binary : kOpenSshAndDropbear) {
    SshdOptions o;
    o.binary = binary;
    VORN_START_SSHD(sshd, o);
    SshEnv env;
    Host host = SshEnv::host_for(*sshd);
    auto result = env.run([&]() -> asio::awaitable<std::string> {
      auto conn = co_await connect_host(env.context(), host, nullptr);
      if (!conn.ok()) co_return "connect: " + conn.error().message;
      auto ch = co_await (*conn)->open_channel();
      if (!ch.ok()) co_return "channel: " + ch.error().message;
      auto ex = co_await ch->request_exec("echo hello; echo oops >&2; exit 3");
      if (!ex.ok()) co_return "exec: " + ex.error().message;
      std::string out = co_await read_all(*ch);
      std::string err = co_await read_all(*ch, ChannelStream::kStderr);
      auto exit = co_await ch->wait_exit();
      std::string code = exit.ok() && exit->exit_status ? std::to_string(*exit->exit_status) : "?";
      co_return out + "|" + err + "|" + code + "|" + (*conn)->auth;
    }());
    EXPECT_EQ(result, "hello\n|oops\n|3|publickey") << sshd_name(binary);
    EXPECT_NE(env.known_hosts_text().find(sshd->host_public_key()), std::string::npos)
        << sshd_name(binary);
    // The recorded key is known the next time: no outcome to report.
    auto again = env.run(connect_host(env.context(), host, nullptr));
    ASSERT_TRUE(again.ok()) << sshd_name(binary) << ": " << again.error().message;
    EXPECT_EQ((*again)->host_key_outcome, std::nullopt) << sshd_name(binary);
  }
}

// Between the key exchange and authentication the connection waits for the
// host-key check, which reads every known_hosts line off the connection's
// strand. The connection must sleep meanwhile: it used to wake on its writable
// socket again and again until authentication began (hundreds of times while a
// long known_hosts file was read).
TEST(ConnectHost, WaitsQuietlyWhileTheHostKeyIsChecked) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  {
    std::ofstream known(env.dir().str() + "/known_hosts");
    const std::string key = sshd->host_public_key();
    for (int i = 0; i < 2000; ++i) known << "other-" << i << ".example " << key << "\n";
  }
  Host host = SshEnv::host_for(*sshd);
  auto conn = env.run(connect_host(env.context(), host, nullptr));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_LT((*conn)->loop_wakeups(), 60u);
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

TEST(ConnectHost, RecordFieldsAndRefusalsBeforeAnyTraffic) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  auto c = env.run(connect_host(env.context(), SshEnv::host_for(*sshd), nullptr));
  ASSERT_TRUE(c.ok()) << c.error().message;
  const SshConn& conn = **c;
  EXPECT_GE(conn.connect_ms, conn.auth_ms);
  EXPECT_EQ(conn.index, 0u);
  EXPECT_EQ(conn.grow, nullptr);
  EXPECT_EQ(conn.next(), nullptr);
  EXPECT_EQ(conn.jump, nullptr);
  EXPECT_EQ(conn.alias, "t1");
  EXPECT_LT(conn.idle_duration(), std::chrono::seconds(5));

  // A refused algorithm setting fails before anything is sent.
  FakePeer peer(FakePeer::Kind::kSilent, "", "127.0.0.2");
  Host h = SshEnv::host_for(*sshd);
  h.host = "127.0.0.2";
  h.port = peer.port();
  h.algorithms = {{"kexalgorithms", "+nope"}};
  auto r = env.run(connect_host(env.context(), h, nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kUsage, "unsupported algorithm 'nope'"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer.accepted(), 0);
}

// Addresses are connected to as they are, names through the resolver (which
// may list addresses nothing listens on before the one that answers).
TEST(TcpConnect, AddressesAndNamesReachTheListener) {
  asio::io_context io;
  asio::ip::tcp::acceptor v4(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = v4.local_endpoint().port();
  std::optional<asio::ip::tcp::acceptor> v6;
  try {
    v6.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0));
  } catch (const std::system_error&) {
    // no IPv6 loopback here: its case is left out
  }
  std::uint16_t closed = 0;
  {
    asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = gone.local_endpoint().port();
  }
  struct Case {
    std::string host;
    std::uint16_t port;
    asio::ip::tcp::acceptor* listener;  // none: the connection is refused
  };
  std::vector<Case> cases = {{"127.0.0.1", port, &v4},
                             {"localhost", port, &v4},
                             {"127.0.0.1", closed, nullptr}};
  if (v6) cases.push_back({"::1", v6->local_endpoint().port(), &*v6});
  SshEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto fd = env.run(tcp_connect(c.host, c.port, true));
    if (c.listener == nullptr) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error(), make_error_code(asio::error::connection_refused)) << fd.error().message();
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    asio::ip::tcp::socket accepted(io);
    c.listener->accept(accepted);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    const in_port_t local_port = local.ss_family == AF_INET6
                                     ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&local)->sin_port;
    EXPECT_EQ(accepted.remote_endpoint().port(), ntohs(local_port));
    int nodelay = 0;
    len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
  }
}

TEST(ConnectHost, AuthenticationHasTwiceTheConnectLimit) {
  // The server looks the key up with a command that takes far too long.
  SshdOptions o;
  o.authorized_keys_file = false;
  o.extra_config = {"AuthorizedKeysCommand /usr/bin/sleep 20",
                    "AuthorizedKeysCommandUser " + TestSshd::login_user()};
  VORN_START_SSHD(sshd, o);
  SshEnv env;
  // The handshake must finish within the connect limit even on a busy machine;
  // the login then waits for the command until twice that.
  env.context().config.connect_timeout_secs = 3;
  Host h = SshEnv::host_for(*sshd);
  auto start = std::chrono::steady_clock::now();
  auto r = env.run(connect_host(env.context(), h, nullptr));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kTimeout, "authentication to " + TestSshd::login_user() +
                                                      "@127.0.0.1:" + std::to_string(sshd->port()) +
                                                      " timed out"));
  EXPECT_GE(took, std::chrono::seconds(6));
}

TEST(LocalContext, OpensSettingsSecretsAndKnownHosts) {
  TempDir dir;
  ::setenv("VORN_SECRET_BACKEND", "file", 1);
  auto ctx = open_local_context(DataHome{dir.str()});
  ASSERT_TRUE(ctx.ok()) << ctx.error().message;
  EXPECT_EQ(ctx->config, Config{});
  EXPECT_EQ(ctx->known_hosts.own_file(), dir.str() + "/known_hosts");
  EXPECT_EQ(ctx->proxy_probe_address, "192.0.2.1");
  write_file(dir / "config.toml", "use_system_known_hosts = false\n");
  ctx = open_local_context(DataHome{dir.str()});
  ASSERT_TRUE(ctx.ok());
  EXPECT_TRUE(ctx->known_hosts.other_files().empty());
  write_file(dir / "config.toml", "host_key_policy = \"paranoid\"\n");
  EXPECT_FALSE(open_local_context(DataHome{dir.str()}).ok());
  ::setenv("VORN_SECRET_BACKEND", "bogus", 1);
  write_file(dir / "config.toml", "");
  auto bad = open_local_context(DataHome{dir.str()});
  ::setenv("VORN_SECRET_BACKEND", "file", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "unknown VORN_SECRET_BACKEND 'bogus' (use keyring|file)");
}

}  // namespace
}  // namespace vorn::test
