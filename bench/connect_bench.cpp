// Connect and exec latency of vorn against OpenSSH's client on the same test
// host, in interleaved rounds (see rounds.hpp): a cold connect (connect,
// authenticate, exec `true`) with the same algorithms on both sides and with
// each side's defaults, the cold connect's parts on vorn's side (TCP and key
// exchange with the host-key check, authentication, the channel's opening, the
// exec to its exit status), and an exec of `true` on a kept connection (for
// ssh: a ControlMaster).
// Usage: connect_bench [rounds]. Nothing is asserted.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/ssh/connect.hpp"
#include "engine/ssh/connection.hpp"
#include "engine/ssh/local_context.hpp"
#include "harness/process_run.hpp"
#include "harness/test_sshd.hpp"
#include "io_runner.hpp"
#include "programs.hpp"
#include "rounds.hpp"

namespace vorn {
namespace {

using bench::Clock;
using bench::ms_since;
constexpr const char* kKex = "curve25519-sha256";
constexpr const char* kCipher = "aes128-gcm@openssh.com";

// `opened_ms`, when given, receives the time the channel took to open.
asio::awaitable<bool> exec_true(SshConn& conn, double* opened_ms = nullptr) {
  const auto t = Clock::now();
  auto ch = co_await conn.open_channel();
  if (opened_ms != nullptr) *opened_ms = ms_since(t);
  if (!ch.ok()) co_return false;
  if (!(co_await ch->request_exec("true")).ok()) co_return false;
  char buf[64];
  while (true) {
    auto r = co_await ch->read(std::span<char>(buf, sizeof buf));
    if (!r.ok() || *r == 0) break;
  }
  auto exit = co_await ch->wait_exit();
  co_return exit.ok() && exit->exit_status == 0u;
}

std::vector<std::string> ssh_args(const test::TestSshd& sshd, bool same_algorithms) {
  std::vector<std::string> a = {"ssh",
                                "-F",
                                "/dev/null",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "StrictHostKeyChecking=no",
                                "-o",
                                "UserKnownHostsFile=/dev/null",
                                "-o",
                                "LogLevel=ERROR",
                                "-i",
                                test::TestSshd::client_key().string(),
                                "-p",
                                std::to_string(sshd.port())};
  if (same_algorithms) {
    a.insert(a.end(), {"-o", std::string("KexAlgorithms=") + kKex, "-o",
                       "HostKeyAlgorithms=ssh-ed25519", "-c", kCipher});
  }
  return a;
}

void fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

// The parts of one cold connect, in ms.
struct ConnectParts {
  double handshake = 0;  // TCP, key exchange, host-key check
  double auth = 0;
  double open = 0;  // channel open: the first one waits for the server's session after login
  double exec = 0;  // exec request to exit status
  double wakeups = 0;  // of the connection's actor, until authenticated
};

int run(int rounds) {
  auto sshd = bench::start_test_sshd();
  if (!sshd) return 1;
  test::TempDir home;
  ::setenv("VORN_SECRET_BACKEND", "file", 1);
  auto context = open_local_context(DataHome{home.str()});
  if (!context.ok()) {
    std::fprintf(stderr, "local context: %s\n", context.error().message.c_str());
    return 1;
  }
  context->config.use_system_known_hosts = false;
  Host host;
  host.alias = "bench";
  host.host = sshd->address();
  host.port = sshd->port();
  host.user = test::TestSshd::login_user();
  host.key = test::TestSshd::client_key().string();
  Host same = host;
  same.algorithms = {{"kexalgorithms", kKex}, {"ciphers", kCipher}, {"hostkeyalgorithms", "ssh-ed25519"}};
  const std::string target = host.user + "@" + host.host;

  bench::IoRunner io(4);
  ConnectParts parts;
  auto vorn_cold = [&](const Host& h) {
    return [&io, &context, &parts, &h] {
      const auto t = Clock::now();
      bool ok = io.run([&]() -> asio::awaitable<bool> {
        auto c = co_await connect_host(*context, h, nullptr);
        if (!c.ok()) co_return false;
        parts.handshake = static_cast<double>((*c)->connect_ms - (*c)->auth_ms);
        parts.auth = static_cast<double>((*c)->auth_ms);
        parts.wakeups = static_cast<double>((*c)->loop_wakeups());
        const auto e = Clock::now();
        const bool done = co_await exec_true(**c, &parts.open);
        parts.exec = ms_since(e) - parts.open;
        co_await (*c)->disconnect();
        co_return done;
      }());
      if (!ok) fail("vorn cold connect");
      return ms_since(t);
    };
  };
  auto ssh_cold = [&](bool same_algorithms) {
    return [&, same_algorithms] {
      auto args = ssh_args(*sshd, same_algorithms);
      args.insert(args.end(), {target, "true"});
      const auto t = Clock::now();
      if (test::run_program(args).exit_code != 0) fail("ssh cold connect");
      return ms_since(t);
    };
  };

  auto kept = io.run(connect_host(*context, same, nullptr));
  if (!kept.ok()) fail("vorn connect");
  test::TempDir sockets;
  const std::string control = (sockets / "master").string();
  auto master = ssh_args(*sshd, true);
  master.insert(master.end(), {"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-o",
                               "ControlPath=" + control, "-N", "-f", target});
  if (test::run_program(master).exit_code != 0) fail("ssh ControlMaster");

  bench::Rounds r;
  const auto vs = r.add(std::string("vorn cold, ") + kKex + " + " + kCipher, vorn_cold(same));
  r.add("  TCP, key exchange, host-key check", [&] { return parts.handshake; });
  r.add("  authentication", [&] { return parts.auth; });
  r.add("  channel open", [&] { return parts.open; });
  r.add("  exec, output end, exit status", [&] { return parts.exec; });
  r.add("  connection wake-ups until authenticated", [&] { return parts.wakeups; }, "  ");
  const auto ss = r.add("ssh cold, same algorithms", ssh_cold(true));
  const auto vd = r.add("vorn cold, its defaults", vorn_cold(host));
  const auto sd = r.add("ssh cold, its defaults", ssh_cold(false));
  const auto vw = r.add("vorn exec true on a kept connection", [&] {
    const auto t = Clock::now();
    if (!io.run(exec_true(**kept))) fail("vorn warm exec");
    return ms_since(t);
  });
  const auto sw = r.add("ssh -S exec true (ControlMaster)", [&] {
    auto args = ssh_args(*sshd, true);
    args.insert(args.end(),
                {"-o", "ControlMaster=no", "-o", "ControlPath=" + control, target, "true"});
    const auto t = Clock::now();
    if (test::run_program(args).exit_code != 0) fail("ssh warm exec");
    return ms_since(t);
  });
  std::printf("connect and exec, loopback, %d interleaved rounds:\n", rounds);
  r.run(rounds, 2);
  r.print_sides("ms");
  r.print_ratio("vorn / ssh cold, same algorithms", vs, ss);
  r.print_ratio("vorn / ssh cold, each side's defaults", vd, sd);
  r.print_ratio("vorn / ssh exec on a kept connection", vw, sw);

  auto stop = ssh_args(*sshd, true);
  stop.insert(stop.end(), {"-o", "ControlPath=" + control, "-O", "exit", target});
  test::run_program(stop);
  io.run([&]() -> asio::awaitable<int> {
    co_await (*kept)->disconnect();
    co_return 0;
  }());
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  return vorn::run(std::max(rounds, 1));
}
