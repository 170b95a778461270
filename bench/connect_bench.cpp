// Connect and exec latency of vorn against OpenSSH's client on the same test
// host, in interleaved rounds (see rounds.hpp), whole processes on both sides,
// both reading one ssh_config and sending what each sends for a command (vorn its
// wrapper): a cold `vorn --no-daemon exec HOST -- true` against `ssh HOST true`
// with the same algorithms and with each side's defaults, with the CPU time (user
// and system) each process used; and `vorn exec` through a warm daemon, which keeps
// the connection, against `ssh -S` on a ControlMaster. Then the parts of a cold
// connect inside vorn's engine, timed in this process (no process start, so not to
// be set against ssh): TCP and key exchange with the host-key check,
// authentication, the channel's opening, the wrapped `true` to its exit status.
// Usage: connect_bench [rounds]. Nothing is asserted.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exec/exec_wrappers.hpp"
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

// `opened_ms`, when given, receives the time the channel took to open. The command
// goes out in the wrapper every exec of vorn sends.
asio::awaitable<bool> exec_true(SshConn& conn, double* opened_ms = nullptr) {
  const auto t = Clock::now();
  auto ch = co_await conn.open_channel();
  if (opened_ms != nullptr) *opened_ms = ms_since(t);
  if (!ch.ok()) co_return false;
  if (!(co_await ch->request_exec(wrap_remote_command("true", false, "t0ken"))).ok())
    co_return false;
  char buf[64];
  while (true) {
    auto r = co_await ch->read(std::span<char>(buf, sizeof buf));
    if (!r.ok() || *r == 0) break;
  }
  auto exit = co_await ch->wait_exit();
  co_return exit.ok() && exit->exit_status == 0u;
}

// One ssh_config for both clients: Host "same" with the algorithms above, Host
// "defaults" with each side's own.
void write_config(const std::filesystem::path& path, const test::TestSshd& sshd) {
  std::ofstream cfg(path);
  for (const char* alias : {"same", "defaults"}) {
    cfg << "Host " << alias << "\n  HostName " << sshd.address() << "\n  Port " << sshd.port()
        << "\n  User " << test::TestSshd::login_user() << "\n  IdentityFile "
        << test::TestSshd::client_key().string() << "\n";
    if (std::string_view(alias) == "same") {
      cfg << "  KexAlgorithms " << kKex << "\n  Ciphers " << kCipher
          << "\n  HostKeyAlgorithms ssh-ed25519\n";
    }
  }
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s failed\n", what.c_str());
  std::exit(1);
}

// CPU time (user and system) of the children waited for so far, in ms.
double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// One program run to its end: its time in ms, and the CPU it used in `cpu_ms`.
double timed_run(const std::vector<std::string>& argv, double& cpu_ms) {
  const double cpu = children_cpu_ms();
  const auto t = Clock::now();
  const auto r = test::run_program(argv);
  const double ms = ms_since(t);
  if (r.exit_code != 0) fail(argv[0] + " " + argv.back() + ": " + r.err);
  cpu_ms = children_cpu_ms() - cpu;
  return ms;
}

// The parts of one cold connect, in ms.
struct ConnectParts {
  double handshake = 0;  // TCP, key exchange, host-key check
  double auth = 0;
  double open = 0;     // channel open: the first one waits for the server's session after login
  double exec = 0;     // exec request to exit status
  double wakeups = 0;  // of the connection's actor, until authenticated
};

int run(int rounds) {
  auto sshd = bench::start_test_sshd();
  if (!sshd) return 1;
  test::TempDir dir;
  ::setenv("VORN_SECRET_BACKEND", "file", 1);
  const std::filesystem::path config = dir / "ssh_config";
  write_config(config, *sshd);

  const std::vector<std::string> ssh = {"ssh",
                                        "-F",
                                        config.string(),
                                        "-o",
                                        "BatchMode=yes",
                                        "-o",
                                        "StrictHostKeyChecking=no",
                                        "-o",
                                        "UserKnownHostsFile=/dev/null",
                                        "-o",
                                        "LogLevel=ERROR"};
  auto ssh_run = [&](const std::string& alias, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = ssh;
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {alias, "true"});
    return argv;
  };
  ::setenv("VORN_SSH_CONFIG", config.string().c_str(), 1);
  // Cold runs keep their host keys in a home of their own; the warm side's daemon in
  // another.
  auto vorn_run = [&](const std::string& home, const std::string& alias, bool daemon) {
    std::vector<std::string> argv = {VORN_EXE, "--home", (dir / home).string()};
    if (!daemon) argv.push_back("--no-daemon");
    argv.insert(argv.end(), {"exec", alias, "--", "true"});
    return argv;
  };

  double cpu = 0;
  auto side = [&](std::vector<std::string> argv) {
    return [&cpu, argv = std::move(argv)] { return timed_run(argv, cpu); };
  };
  auto cpu_of_last = [&] { return cpu; };

  const std::string control = (dir / "master").string();
  std::vector<std::string> master = ssh;
  master.insert(master.end(), {"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-o",
                               "ControlPath=" + control, "-N", "-f", "same"});
  if (test::run_program(master).exit_code != 0) fail("ssh ControlMaster");
  const auto warm_vorn = vorn_run("warm", "same", true);
  const auto warm_ssh = ssh_run("same", {"-o", "ControlMaster=no", "-o", "ControlPath=" + control});
  for (int i = 0; i < 3; ++i) {
    (void)timed_run(warm_vorn, cpu);
    (void)timed_run(warm_ssh, cpu);
  }

  // vorn's engine in this process, for the parts of a cold connect.
  std::filesystem::create_directory(dir / "engine");
  auto context = open_local_context(DataHome{(dir / "engine").string()});
  if (!context.ok()) {
    std::fprintf(stderr, "local context: %s\n", context.error().message.c_str());
    return 1;
  }
  context->config.use_system_known_hosts = false;
  Host same;
  same.alias = "bench";
  same.host = sshd->address();
  same.port = sshd->port();
  same.user = test::TestSshd::login_user();
  same.key = test::TestSshd::client_key().string();
  same.algorithms = {
      {"kexalgorithms", kKex}, {"ciphers", kCipher}, {"hostkeyalgorithms", "ssh-ed25519"}};
  bench::IoRunner io(4);
  ConnectParts parts;
  auto engine_cold = [&] {
    const auto t = Clock::now();
    bool ok = io.run([&]() -> asio::awaitable<bool> {
      auto c = co_await connect_host(*context, same, nullptr);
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
    if (!ok) fail("vorn engine cold connect");
    return ms_since(t);
  };

  bench::Rounds r;
  const std::string same_algorithms = std::string(kKex) + " + " + kCipher;
  const auto vs =
      r.add("vorn --no-daemon exec, " + same_algorithms, side(vorn_run("cold", "same", false)));
  const auto vs_cpu = r.add("  its CPU (user + system)", cpu_of_last);
  const auto ss = r.add("ssh, same algorithms", side(ssh_run("same")));
  const auto ss_cpu = r.add("  its CPU (user + system)", cpu_of_last);
  const auto vd =
      r.add("vorn --no-daemon exec, its defaults", side(vorn_run("cold", "defaults", false)));
  r.add("  its CPU (user + system)", cpu_of_last);
  const auto sd = r.add("ssh, its defaults", side(ssh_run("defaults")));
  r.add("  its CPU (user + system)", cpu_of_last);
  const auto vw = r.add("vorn exec, warm daemon", side(warm_vorn));
  const auto sw = r.add("ssh -S (ControlMaster)", side(warm_ssh));
  r.add("vorn's engine alone, cold, in this process", engine_cold);
  r.add("  TCP, key exchange, host-key check", [&] { return parts.handshake; });
  r.add("  authentication", [&] { return parts.auth; });
  r.add("  channel open", [&] { return parts.open; });
  r.add("  exec of the wrapped true, output end, exit status", [&] { return parts.exec; });
  r.add(
      "  connection wake-ups until authenticated", [&] { return parts.wakeups; }, "  ");
  std::printf("connect and exec, loopback, whole processes, %d interleaved rounds:\n", rounds);
  r.run(rounds, 2);
  r.print_sides("ms");
  r.print_ratio("vorn / ssh cold, same algorithms", vs, ss);
  r.print_ratio("vorn / ssh cold CPU, same algorithms", vs_cpu, ss_cpu);
  r.print_ratio("vorn / ssh cold, each side's defaults", vd, sd);
  r.print_ratio("vorn exec (warm daemon) / ssh -S", vw, sw);

  std::vector<std::string> stop = ssh;
  stop.insert(stop.end(), {"-o", "ControlPath=" + control, "-O", "exit", "same"});
  test::run_program(stop);
  test::run_program({VORN_EXE, "--home", (dir / "warm").string(), "daemon", "stop", "--force"});
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  return vorn::run(std::max(rounds, 1));
}
