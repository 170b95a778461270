// forward_add's checks, local forwards end to end against a real sshd, listing,
// stopping and the bind rules.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <memory>
#include <set>
#include <thread>

#include <asio/post.hpp>

#include "engine/forward/forward_table.hpp"
#include "engine/ssh/pool.hpp"
#include "forward/forward_env.hpp"
#include "forward/tcp_peer.hpp"
#include "harness/net_util.hpp"
#include "harness/relay.hpp"

namespace vorn::test {
namespace {

TEST(ForwardAdd, RequestChecksInOrder) {
  {
    EngineEnv in_process({}, /*daemon=*/false);
    Answer a = forward_add(in_process, "nope", std::nullopt);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().code, ErrorCode::kUsage);
    EXPECT_EQ(a.error().message, "port forwarding requires the daemon (drop --no-daemon)");
  }
  EngineEnv env;
  Host h;
  h.alias = "t1";
  h.host = "127.0.0.1";
  h.port = 1;
  env.save_hosts({h});
  struct Case {
    std::string host;
    std::optional<std::string> l, r, d;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"nope", "x", "y", std::nullopt, ErrorCode::kNotFound, "unknown host alias 'nope'"},
      {"t1", std::nullopt, std::nullopt, std::nullopt, ErrorCode::kUsage,
       "give exactly one of -L, -R or -D"},
      {"t1", "1:h:2", std::nullopt, "3", ErrorCode::kUsage, "give exactly one of -L, -R or -D"},
      {"t1", "abc", std::nullopt, std::nullopt, ErrorCode::kUsage,
       "bad forward spec 'abc' (expected [bind:]port:host:hostport)"},
      {"t1", std::nullopt, std::nullopt, "a:b:c", ErrorCode::kUsage,
       "bad dynamic forward spec 'a:b:c' (expected [bind:]port)"},
      {"t1", std::nullopt, "99999:h:1", std::nullopt, ErrorCode::kUsage, "bad port in '99999:h:1'"},
      // A target port 0 is refused as 65536 is.
      {"t1", "27339:127.0.0.1:0", std::nullopt, std::nullopt, ErrorCode::kUsage,
       "bad port in '27339:127.0.0.1:0'"},
      {"t1", std::nullopt, "0:127.0.0.1:0", std::nullopt, ErrorCode::kUsage,
       "bad port in '0:127.0.0.1:0'"},
  };
  for (const Case& c : cases) {
    Answer a = forward_add(env, c.host, c.l, c.r, c.d);
    ASSERT_FALSE(a.ok()) << c.message;
    EXPECT_EQ(a.error().code, c.code) << c.message;
    EXPECT_EQ(a.error().message, c.message);
  }
  EXPECT_EQ(ping_forwards(env), 0u);
  EXPECT_TRUE(forward_list(env).empty());
}

TEST(LocalForward, CarriesBothWaysListsAndStops) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("t1", *sshd)});
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);

  Answer added = forward_add(env, "t1", "0:127.0.0.1:" + port_text(target.port()));
  ForwardInfo info = info_of(added);
  ASSERT_NE(info.spec.bind_port, 0);
  const std::uint16_t port = info.spec.bind_port;
  EXPECT_EQ(info.id.size(), 6u);
  EXPECT_EQ(info.id[0], 'f');
  EXPECT_EQ(info.host, "t1");
  EXPECT_EQ(info.spec, (Spec{ForwardKind::kLocal, "127.0.0.1", port, "127.0.0.1", target.port()}));
  EXPECT_EQ(info.description, "local 127.0.0.1:" + port_text(port) +
                                  " -> (t1) 127.0.0.1:" + port_text(target.port()));
  EXPECT_TRUE(info.alive);
  EXPECT_EQ(info.connections + info.failures + info.reconnects, 0u);
  EXPECT_FALSE(info.last_error.has_value());
  EXPECT_EQ(ping_forwards(env), 1u);

  // Half-close: the target answers only after the client's end, which must still arrive.
  {
    TcpClient c("127.0.0.1", port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("hello"));
    c.shutdown_send();
    EXPECT_EQ(c.read_to_end(), "got:hello");
  }
  // More than a few pump chunks each way.
  {
    std::string big(300 * 1024 + 7, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    TcpClient c("127.0.0.1", port);
    ASSERT_TRUE(c.send(big));
    c.shutdown_send();
    EXPECT_EQ(c.read_to_end(), "got:" + big);
  }
  // Many at once over one pooled connection.
  {
    constexpr int kParallel = 50;
    std::vector<std::string> answers(kParallel);
    std::vector<std::thread> clients;
    for (int i = 0; i < kParallel; ++i) {
      clients.emplace_back([&, i] {
        TcpClient c("127.0.0.1", port);
        c.send("n" + std::to_string(i));
        c.shutdown_send();
        answers[i] = c.read_to_end();
      });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < kParallel; ++i) EXPECT_EQ(answers[i], "got:n" + std::to_string(i));
  }
  ForwardInfo now = listed(env, info.id);
  EXPECT_EQ(now.connections, 52u);
  EXPECT_EQ(now.failures, 0u);
  EXPECT_TRUE(now.alive);

  // daemon_status lists it too.
  Answer status = env.call(Request{req::DaemonStatus{}});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->as_object().find("forwards")->as_array().size(), 1u);

  // A transfer that runs when the forward stops goes on; new connections are refused.
  TcpClient running("127.0.0.1", port);
  ASSERT_TRUE(running.send("before "));
  ASSERT_TRUE(eventually([&] { return target.accepted() == 53; }));
  Answer stopped = forward_stop(env, info.id);
  EXPECT_EQ(info_of(stopped), info);  // the record as added
  EXPECT_EQ(ping_forwards(env), 0u);
  EXPECT_TRUE(forward_list(env).empty());
  EXPECT_TRUE(eventually([&] { return listen_addresses(port, {"self"}).empty(); }));
  ASSERT_TRUE(running.send("after"));
  running.shutdown_send();
  EXPECT_EQ(running.read_to_end(), "got:before after");

  Answer again = forward_stop(env, info.id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(again.error().message, "no forward '" + info.id + "'");
  EXPECT_EQ(again.error().hint, "see `vorn forward list`");

  // The stopped forward's port can be bound at once.
  Answer rebound = forward_add(env, "t1", port_text(port) + ":127.0.0.1:1");
  ASSERT_TRUE(rebound.ok()) << rebound.error().message;
  EXPECT_EQ(info_of(rebound).spec.bind_port, port);
}

TEST(LocalForward, FailuresAreCountedAndBindsRefused) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  const RefusingPort dead_port;
  Host dead;
  dead.alias = "dead";
  dead.host = "127.0.0.1";
  dead.port = dead_port.port();
  dead.user = TestSshd::login_user();
  dead.key = TestSshd::client_key().string();
  env.save_hosts({host_of("t1", *sshd), dead});

  // The target refuses on the host's side: the client is closed without data.
  const RefusingPort refusing;
  const std::uint16_t refused = refusing.port();
  ForwardInfo info = info_of(forward_add(env, "t1", "0:127.0.0.1:" + port_text(refused)));
  {
    TcpClient c("127.0.0.1", info.spec.bind_port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.read_to_end(), "");
  }
  ForwardInfo after;
  ASSERT_TRUE(eventually([&] { return (after = listed(env, info.id)).failures == 1; }));
  EXPECT_EQ(after.connections, 1u);
  EXPECT_TRUE(after.alive);
  ASSERT_TRUE(after.last_error.has_value());
  const std::string prefix = "t1 could not connect to 127.0.0.1:" + port_text(refused) + ": ";
  EXPECT_EQ(after.last_error->substr(0, prefix.size()), prefix) << *after.last_error;
  EXPECT_GT(after.last_error->size(), prefix.size());

  // A port in use: IO with the system's text, nothing recorded.
  Answer clash = forward_add(env, "t1", port_text(info.spec.bind_port) + ":127.0.0.1:1");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().code, ErrorCode::kIo);
  EXPECT_EQ(clash.error().message, "bind 127.0.0.1:" + port_text(info.spec.bind_port) +
                                       ": Address already in use (os error 98)");
  EXPECT_EQ(ping_forwards(env), 1u);

  // An unreachable host: the pool's error, and the port is free again.
  const std::uint16_t wanted = free_tcp_port("127.0.0.1");
  Answer unreachable = forward_add(env, "dead", port_text(wanted) + ":127.0.0.1:1");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().code, ErrorCode::kConnect) << unreachable.error().message;
  std::uint16_t bound = 0;
  int fd = listen_tcp("127.0.0.1", wanted, &bound);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(ping_forwards(env), 1u);
}

TEST(LocalForward, AnEmptyBindAddressMeansLoopback) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("t1", *sshd)});
  struct Case {
    std::optional<std::string> local, dynamic;
    std::string listens_on;
  };
  // The probe's connection fails (a refused target, a SOCKS client that says
  // nothing): waiting for its failure leaves no connection task at the end.
  const RefusingPort refusing;
  const std::string refused = port_text(refusing.port());
  const Case cases[] = {
      {std::nullopt, "0", "127.0.0.1"},
      {std::nullopt, ":0", "127.0.0.1"},
      {":0:127.0.0.1:" + refused, std::nullopt, "127.0.0.1"},
      {"127.0.0.2:0:127.0.0.1:" + refused, std::nullopt, "127.0.0.2"},
      {std::nullopt, "127.0.0.2:0", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local ? *c.local : *c.dynamic);
    ForwardInfo info = info_of(forward_add(env, "t1", c.local, std::nullopt, c.dynamic));
    EXPECT_EQ(info.spec.bind_addr, c.listens_on);
    EXPECT_TRUE(tcp_accepts(c.listens_on, info.spec.bind_port));
    // Not a connect to the other address: another test's server may listen there.
    EXPECT_EQ(listen_addresses(info.spec.bind_port, {"self"}), std::set<std::string>{c.listens_on});
    EXPECT_TRUE(eventually([&] { return listed(env, info.id).failures == 1; }));
    EXPECT_TRUE(forward_stop(env, info.id).ok());
  }
  ForwardInfo socks = info_of(forward_add(env, "t1", std::nullopt, std::nullopt, "0"));
  EXPECT_EQ(socks.description,
            "socks5 127.0.0.1:" + port_text(socks.spec.bind_port) + " -> out via (t1)");
  EXPECT_EQ(socks.spec.target_host, "");
  EXPECT_EQ(socks.spec.target_port, 0);
}

// "*" is every address of both families, as OpenSSH has it, and the answer
// names what was bound; it once went to the resolver and kept [::1] alone.
TEST(LocalForward, AStarListensOnEveryAddressOfBothFamilies) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("t1", *sshd)});
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);
  const std::string to = port_text(target.port());
  ForwardInfo info = info_of(forward_add(env, "t1", "*:0:127.0.0.1:" + to));
  const std::string p = port_text(info.spec.bind_port);
  EXPECT_EQ(info.spec.bind_addr, "*");
  EXPECT_EQ(info.description, "local 0.0.0.0:" + p + " and [::]:" + p + " -> (t1) 127.0.0.1:" + to);
  EXPECT_EQ(listen_addresses(info.spec.bind_port, {"self"}), std::set<std::string>{"0.0.0.0"});
  EXPECT_EQ(listen6_addresses(info.spec.bind_port, {"self"}), std::set<std::string>{"::"});
  EXPECT_EQ(round_trip(info.spec.bind_port, "four"), "got:four");
  EXPECT_EQ(round_trip(info.spec.bind_port, "six", "::1"), "got:six");

  ForwardInfo socks = info_of(forward_add(env, "t1", std::nullopt, std::nullopt, "*:0"));
  const std::string s = port_text(socks.spec.bind_port);
  EXPECT_EQ(socks.description, "socks5 0.0.0.0:" + s + " and [::]:" + s + " -> out via (t1)");
  EXPECT_EQ(listen_addresses(socks.spec.bind_port, {"self"}), std::set<std::string>{"0.0.0.0"});
  EXPECT_EQ(listen6_addresses(socks.spec.bind_port, {"self"}), std::set<std::string>{"::"});

  // A stop closes both listeners.
  EXPECT_TRUE(forward_stop(env, info.id).ok());
  EXPECT_TRUE(forward_stop(env, socks.id).ok());
  EXPECT_TRUE(eventually([&] {
    for (const std::uint16_t port : {info.spec.bind_port, socks.spec.bind_port}) {
      if (!listen_addresses(port, {"self"}).empty() || !listen6_addresses(port, {"self"}).empty()) {
        return false;
      }
    }
    return true;
  }));
}

// Holds each of EngineEnv's four workers in a job of the test's own until all four
// have begun one, then waits until each has left it: every handler that was running
// or queued before has ended by then. The jobs hold references only, so nothing of
// theirs is destroyed later.
class EngineWorkersWaitedOut {
 public:
  explicit EngineWorkersWaitedOut(asio::io_context& io) {
    for (int i = 0; i < kWorkers; ++i) {
      asio::post(io, [this] {
        begun_.count_down();
        go_.wait();
        left_.count_down();
      });
    }
    begun_.wait();
    go_.count_down();
    left_.wait();
  }

 private:
  static constexpr int kWorkers = 4;
  std::latch begun_{kWorkers};
  std::latch go_{1};
  std::latch left_{kWorkers};
};

// A moment without descriptors once ended the accept loop for good. The
// process's table is filled while a client connects, so the listener's accept fails
// with EMFILE; once descriptors are free again that client is carried, and later ones.
// While the table is full nothing but that accept may run in this process: the
// sanitizers' runtime makes a pipe when it first checks an object of a type it has not
// seen, and fails the process when it gets none (or frees two descriptors for the
// accept when it gets them mid-way). So the warm connection's end, which meets new
// types, is waited out first, and no keepalive ticks meanwhile.
TEST(LocalForward, AMomentWithoutDescriptorsIsWaitedOut) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env([](Config& c) { c.keepalive_secs = 0; });
  env.save_hosts({host_of("t1", *sshd)});
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);
  ForwardInfo info = info_of(forward_add(env, "t1", "0:127.0.0.1:" + port_text(target.port())));
  // The pooled connection's session is held by each channel on it until that channel's
  // end has run on the session's strand.
  const std::vector<std::shared_ptr<PoolSlot>> slots = env.engine().pool()->snapshot();
  ASSERT_EQ(slots.size(), 1u);
  const PooledConn pooled = slots.front()->listed();
  ASSERT_TRUE(pooled && pooled->client);
  const std::shared_ptr<SshSession>& session = pooled->client;
  const long idle = session.use_count();
  ASSERT_EQ(round_trip(info.spec.bind_port, "warm"), "got:warm");
  ASSERT_TRUE(eventually([&] { return session.use_count() == idle; }));
  // What the warm connection's task did after its channel went has ended too. (Kept
  // to the test's end: a worker may still be leaving its job's last count.)
  const EngineWorkersWaitedOut waited(env.io());
  // Read straight from the table: a request would write its event and audit lines.
  auto now = [&] {
    for (const ForwardInfo& f : env.engine().forwards()->list()) {
      if (f.id == info.id) return f;
    }
    return ForwardInfo();
  };
  auto noted = [&] { return now().last_error.value_or(""); };

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::vector<int> filler;
  {
    // A soft limit just above the descriptors in use, then every free one taken.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(fd.path().filename().c_str()));
    }
    rlimit low{static_cast<rlim_t>(highest + 16), old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(info.spec.bind_port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The accept has failed once the forward says so, or once its listening ended
    // (nothing here needs a descriptor).
    const bool seen = eventually([&] {
      const ForwardInfo f = now();
      return !f.alive || f.last_error.value_or("").find("Too many open files") != std::string::npos;
    });
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(seen);
  }
  ASSERT_TRUE(now().alive);
  EXPECT_EQ(noted(), "accept on 127.0.0.1:" + port_text(info.spec.bind_port) +
                         ": Too many open files (os error 24)");
  ASSERT_EQ(::send(client, "queued", 6, MSG_NOSIGNAL), 6);
  ::shutdown(client, SHUT_WR);
  const timeval deadline{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(client);
  EXPECT_EQ(got, "got:queued");
  EXPECT_EQ(round_trip(info.spec.bind_port, "later"), "got:later");
  ForwardInfo after = listed(env, info.id);
  EXPECT_TRUE(after.alive);
  EXPECT_EQ(after.failures, 0u);
}

TEST(LocalForward, TheNextClientReconnectsAfterTheSshConnectionDrops) {
  VORN_START_SSHD(sshd, SshdOptions{});
  Relay relay(sshd->address(), sshd->port());
  EngineEnv env;
  Host h = host_of("t1", *sshd);
  h.port = relay.port();
  env.save_hosts({h});
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);
  ForwardInfo info = info_of(forward_add(env, "t1", "0:127.0.0.1:" + port_text(target.port())));
  EXPECT_EQ(round_trip(info.spec.bind_port, "x"), "got:x");
  relay.cut();
  // The pool replaces the connection once it has noticed the loss.
  EXPECT_TRUE(eventually([&] { return round_trip(info.spec.bind_port, "x") == "got:x"; }));
  EXPECT_GE(relay.connections(), 2);
  EXPECT_TRUE(listed(env, info.id).alive);
}

}  // namespace
}  // namespace vorn::test
