// Port forwards of vorn against OpenSSH's client on one loopback sshd (aes128-gcm
// on both sides), in interleaved rounds (see rounds.hpp): one stream through -L to
// a sink on the host's side, ten parallel streams the same way (MB/s), and SOCKS
// connect latency through -D (connect, SOCKS 5 handshake, first byte of the
// target) with the same client code on both sides.
// Usage: forward_bench [rounds] [MiB per round]. Nothing is asserted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "env/engine_env.hpp"
#include "harness/net_util.hpp"
#include "harness/process_run.hpp"
#include "harness/test_sshd.hpp"
#include "os/child_process.hpp"
#include "rounds.hpp"

namespace vorn {
namespace {

using bench::Clock;
using bench::ms_since;
// Used on both ends: the sshd is limited to this one cipher through its Ciphers line and ssh gets
// it with -c, so neither client can gain from negotiating a cheaper cipher.
constexpr const char* kCipher = "aes128-gcm@openssh.com";

// Does not return, so callers go on to use a port, socket or answer without a further check.
void fail(const std::string& what) {
  std::fprintf(stderr, "%s failed\n", what.c_str());
  std::exit(1);
}

// Returns a connected loopback socket that the caller must close, or -1. A failed socket() needs
// no test of its own, since connect() on -1 fails too.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A target that either swallows everything and closes at the end (sink), or sends
// one byte at once and then swallows (greeter).
class Target {
 public:
  // Port 0 lets the kernel choose a free port, which port() then reports. The accept thread starts
  // in the body, when the other members are already set.
  explicit Target(bool greet) : greet_(greet) {
    fd_ = test::listen_tcp("127.0.0.1", 0, &port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // stop_ is tested after accept() too, because a connection may come in just as the
        // destructor runs; that socket is closed without being served.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        // One thread per connection, so ten streams drain side by side instead of queueing. The
        // socket is captured by value because the loop reuses c.
        std::thread([this, c] {
          if (greet_) (void)::send(c, "!", 1, MSG_NOSIGNAL);
          static thread_local char buf[1 << 16];
          while (::recv(c, buf, sizeof buf, 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // The order matters: stop_ is set before shutdown() wakes the blocked accept(), and the
  // descriptor is closed only after the join, so the thread never accepts on a number that has
  // been reused.
  ~Target() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  bool greet_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `bytes` through the forward, ends the sending half and waits for the
// sink's close: everything arrived.
bool push(std::uint16_t port, std::size_t bytes) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  // Shared by all streams and built once. Every byte is the same, so after a partial send the next
  // one can start again at the chunk's beginning.
  static const std::string chunk(1 << 20, 'x');
  std::size_t sent = 0;
  while (sent < bytes) {
    std::size_t n = std::min(chunk.size(), bytes - sent);
    ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  char b;
  // The sink closes only once it has read to the end of the stream, so this wait puts the
  // forward's buffered data inside the measured time, not just the copy into the local socket.
  while (::recv(fd, &b, 1, 0) > 0) {
  }
  ::close(fd);
  return sent == bytes;
}

// `bytes` is the total, split evenly between the streams. MB here means 10^6 bytes: 1024 MiB is
// 1073.7 MB, so a run of 2000 ms gives about 537 MB/s. Thread start and join are part of the time.
double mb_per_s(std::uint16_t port, std::size_t bytes, int streams) {
  auto t = Clock::now();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&] { ok += push(port, bytes / streams) ? 1 : 0; });
  }
  for (auto& th : ts) th.join();
  if (ok != streams) fail("a stream");
  return static_cast<double>(bytes) / 1e6 / (ms_since(t) / 1000);
}

// Connect, SOCKS 5 CONNECT to 127.0.0.1:port, first byte of the target: ms.
double socks_latency(std::uint16_t proxy, std::uint16_t target) {
  auto t = Clock::now();
  int fd = connect_to(proxy);
  if (fd < 0) fail("socks connect");
  // Greeting and request go out in one send without waiting for the method reply. 5,1,0 offers one
  // method, no authentication; 5,1,0,1 asks to connect to an IPv4 address, followed by the port,
  // high byte first: 8080 becomes 31, 144.
  unsigned char req[13] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                           static_cast<unsigned char>(target >> 8),
                           static_cast<unsigned char>(target & 0xFF)};
  if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) fail("socks send");
  // 2 bytes of method choice, 10 of the connect reply with an IPv4 address, and 1 from the
  // greeter. The parts may arrive separately, hence the loop until all 13 are in.
  unsigned char reply[13];
  std::size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) fail("socks reply");
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Byte 1 is the chosen method, byte 3 the connect status, both 0 on success; byte 12 is the
  // greeter's own byte, which proves the path to the target works.
  if (reply[1] != 0 || reply[3] != 0 || reply[12] != '!') fail("socks answer");
  return ms_since(t);
}

// Returns once the forward accepts connections, so login and key exchange stay out of the
// measurements. The caller holds the child for as long as the forward is needed.
os::ChildProcess start_ssh(const test::TestSshd& sshd, const std::string& forward_flag,
                           const std::string& spec, std::uint16_t listen_port) {
  std::vector<std::string> argv = {
      "ssh", "-F", "/dev/null", "-N", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
      "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-c", kCipher, "-i",
      test::TestSshd::client_key().string(), "-p", std::to_string(sshd.port()), forward_flag,
      spec, test::TestSshd::login_user() + "@" + sshd.address()};
  std::error_code ec;
  os::SpawnOptions so{argv, os::ChildStdio::null(), os::ChildStdio::null(),
                      os::ChildStdio::inherit()};
  os::ChildProcess child = os::ChildProcess::spawn(so, ec);
  if (ec) fail("ssh");
  // Up to 1000 tries 10 ms apart, so about 10 s at least before giving up; the check after the
  // loop tells success from running out of tries.
  for (int i = 0; i < 1000 && !test::tcp_accepts("127.0.0.1", listen_port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!test::tcp_accepts("127.0.0.1", listen_port)) fail("ssh forward");
  return child;
}

// The specs passed in ask for listening port 0, so the port really bound is read back from the
// answer.
std::uint16_t vorn_forward(test::EngineEnv& env, bool dynamic, const std::string& spec) {
  req::ForwardAdd p;
  p.host = "t1";
  (dynamic ? p.dynamic : p.local) = spec;
  auto a = env.call(Request{std::move(p)});
  if (!a.ok()) fail("forward_add: " + a.error().message);
  return static_cast<std::uint16_t>(
      a->as_object().find("spec")->as_object().find("bind_port")->as_u64());
}

int run(int rounds, std::size_t mib) {
  test::SshdOptions o;
  o.extra_config = {std::string("Ciphers ") + kCipher};
  std::string why;
  auto sshd = test::TestSshd::start(o, &why);
  if (!sshd) fail("sshd: " + why);
  test::EngineEnv env;
  env.save_hosts({test::host_of("t1", *sshd)});
  Target sink(false), greeter(true);

  const std::size_t bytes = mib << 20;
  const std::uint16_t vl = vorn_forward(env, false, "0:127.0.0.1:" + std::to_string(sink.port()));
  const std::uint16_t vd = vorn_forward(env, true, "0");
  // ssh is given a fixed port, as start_ssh has to know which one to poll.
  const std::uint16_t sl = test::free_tcp_port("127.0.0.1");
  os::ChildProcess ssh_l =
      start_ssh(*sshd, "-L", std::to_string(sl) + ":127.0.0.1:" + std::to_string(sink.port()), sl);
  const std::uint16_t sd = test::free_tcp_port("127.0.0.1");
  os::ChildProcess ssh_d = start_ssh(*sshd, "-D", std::to_string(sd), sd);

  std::printf("forward_bench: %d rounds, %zu MiB per stream measure, %s\n", rounds, mib, kCipher);
  bench::Rounds r;
  const auto a1 = r.add("vorn -L, 1 stream", [&] { return mb_per_s(vl, bytes, 1); });
  const auto b1 = r.add("ssh -L, 1 stream", [&] { return mb_per_s(sl, bytes, 1); });
  const auto a10 = r.add("vorn -L, 10 streams", [&] { return mb_per_s(vl, bytes, 10); });
  const auto b10 = r.add("ssh -L, 10 streams", [&] { return mb_per_s(sl, bytes, 10); });
  // One round's value is the median of 20 fresh connections, so a single slow connect does not
  // decide the round.
  auto latency = [&](std::uint16_t proxy) {
    std::vector<double> v;
    for (int i = 0; i < 20; ++i) v.push_back(socks_latency(proxy, greeter.port()));
    return bench::median_of(v);
  };
  // The two latency sides name their own unit, as print_sides below is given MB/s for the
  // throughput sides.
  const auto ad = r.add("vorn -D, connect+handshake+first byte", [&] { return latency(vd); }, "ms");
  const auto bd = r.add("ssh -D, connect+handshake+first byte", [&] { return latency(sd); }, "ms");
  r.run(rounds, 1);
  r.print_sides("MB/s");
  r.print_ratio("vorn/ssh -L 1 stream (MB/s)", a1, b1);
  r.print_ratio("vorn/ssh -L 10 streams (MB/s)", a10, b10);
  // Read this one the other way round: above 1 favours vorn for the throughput ratios, below 1 for
  // latency.
  r.print_ratio("vorn/ssh -D latency", ad, bd);
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 1024;
  return vorn::run(rounds, mib);
}
