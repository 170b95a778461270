// The daemon's pipe and process, against what a user would compare them with:
// - warm `ping` round trip over the socket (client library) against a bare Unix-socket
//   line echo, and the whole `vorn daemon start` process (a ping) against
//   `ssh -O check` on a ControlMaster;
// - cold autostart (empty home to first answer) against a bare `vorn --version` run,
//   and as whole processes: the first command in a fresh home (which copies the program
//   into it) and a start in a home that has its copy (which checks it against the
//   program); VORN_BENCH_BASELINE=<another vorn program> adds both for that program;
// - 256 clients at once (p50 and p99 of their latencies) against the same burst on
//   the line echo;
// - the daemon's RSS and PSS with one idle pooled connection against a ControlMaster
//   with one connection to the same sshd.
// Every comparison runs its sides interleaved round by round and reports the median
// of the per-round ratios with their min and max; the load average is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_request.hpp"
#include "client/client_round_trip.hpp"
#include "core/home.hpp"
#include "daemon_home.hpp"
#include "harness/test_sshd.hpp"
#include "programs.hpp"
#include "rounds.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::bench::Clock;
using vorn::bench::ms_since;
using vorn::bench::q;
using vorn::bench::Rounds;
using vorn::bench::run_shell;
using vorn::bench::shell_output;
using vorn::bench::smaps_kib;

constexpr int kRounds = 15;
constexpr int kPingsPerRound = 200;
constexpr int kProcessesPerRound = 10;
constexpr int kColdRounds = 10;
constexpr int kBurst = 256;
constexpr int kBurstRounds = 10;
// About the size of a ping envelope line.
const std::string kEchoLine = std::string(150, 'x') + "\n";

// A bare line echo on a Unix socket: accept, read a line, write it back, close; one
// connection at a time on one thread, the least a local request can cost.
class LineEcho {
 public:
  explicit LineEcho(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0) {
      std::perror("echo listen");
      std::exit(1);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LineEcho() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

  // One round trip as a client: connect, the line out, the line back.
  static bool round_trip(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::write(fd, kEchoLine.data(), kEchoLine.size()) ==
                  static_cast<ssize_t>(kEchoLine.size());
    std::string got;
    char buf[512];
    while (ok && (got.empty() || got.back() != '\n')) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) ok = false;
      else got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok && got == kEchoLine;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char buf[512];
      while (line.empty() || line.back() != '\n') {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      if (::write(c, line.data(), line.size()) < 0) {
        // the client went away: nothing to do
      }
      ::close(c);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

vorn::Request ping_request() {
  vorn::Request r;
  r.params = vorn::req::Ping{};
  return r;
}

bool ping_daemon(const vorn::DataHome& home) {
  const vorn::Request ping = ping_request();
  return vorn::test::run_async(vorn::ipc_round_trip(home, ping, false), 1).ok();
}

// `fn` on `n` threads released at once: each one's latency in ms from the release.
std::vector<double> burst(int n, const std::function<bool()>& fn, int& failures) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  Clock::time_point start;
  std::vector<double> latency(static_cast<std::size_t>(n));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return go; });
      }
      if (!fn()) ++failed;
      latency[static_cast<std::size_t>(i)] = ms_since(start);
    });
  }
  {
    std::lock_guard lock(m);
    start = Clock::now();
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  failures += failed.load();
  std::sort(latency.begin(), latency.end());
  return latency;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main() {
  using namespace vorn::test;
  std::signal(SIGPIPE, SIG_IGN);
  auto sshd = vorn::bench::start_test_sshd();
  if (!sshd) return 1;
  TempDir dir;
  vorn::bench::use_socket_base(dir.path());
  vorn::bench::write_ssh_config(dir / "ssh_config", "web", *sshd);
  // The daemons keep the environment of the client that starts them.
  ::setenv("VORN_SSH_CONFIG", (dir / "ssh_config").c_str(), 1);
  // The program as the build made it, which is what users run (the release build
  // strips it); the daemon start copies it into each home.
  const std::string vorn = VORN_EXE;
  const char* baseline_env = std::getenv("VORN_BENCH_BASELINE");
  const std::string baseline = baseline_env != nullptr ? baseline_env : "";
  vorn::bench::print_program_sizes({vorn, baseline});

  auto warm_home = vorn::resolve_home((dir / "warm").string());
  if (!warm_home.ok()) return 1;
  // The pooled connection must stay through the run.
  vorn::bench::write_long_idle_config(*warm_home);
  const std::string warm = q(vorn) + " --home " + q(warm_home->root);
  if (run_shell(warm + " exec web -- true >/dev/null") != 0) {
    std::fprintf(stderr, "vorn exec through the daemon failed\n");
    return 1;
  }
  const long daemon_pid = vorn::bench::daemon_pid(*warm_home);

  const vorn::bench::SshMaster master(*sshd, (dir / "cm").string());
  if (!master.up()) {
    std::fprintf(stderr, "ControlMaster did not start\n");
    return 1;
  }
  const std::string ssh_check = master.control("check") + " 2>/dev/null";
  const long master_pid = master.pid();

  LineEcho echo((dir / "echo.sock").string());
  int failures = 0;

  std::printf("== warm round trips: %d rounds; %d pings or %d processes per side and round\n",
              kRounds, kPingsPerRound, kProcessesPerRound);
  Rounds warm_rounds;
  const auto ping = warm_rounds.add("vorn ping, client library", [&] {
    auto t = Clock::now();
    for (int i = 0; i < kPingsPerRound; ++i) failures += ping_daemon(*warm_home) ? 0 : 1;
    return ms_since(t) / kPingsPerRound;
  });
  const auto echo_side = warm_rounds.add("bare Unix-socket line echo", [&] {
    auto t = Clock::now();
    for (int i = 0; i < kPingsPerRound; ++i) failures += LineEcho::round_trip(echo.path()) ? 0 : 1;
    return ms_since(t) / kPingsPerRound;
  });
  const auto vorn_process = warm_rounds.add("`vorn daemon start` process (a ping)", [&] {
    auto t = Clock::now();
    for (int i = 0; i < kProcessesPerRound; ++i) {
      failures += run_shell(warm + " daemon start >/dev/null") == 0 ? 0 : 1;
    }
    return ms_since(t) / kProcessesPerRound;
  });
  const auto ssh_check_side = warm_rounds.add("`ssh -O check` process on a ControlMaster", [&] {
    auto t = Clock::now();
    for (int i = 0; i < kProcessesPerRound; ++i) {
      failures += run_shell(ssh_check) == 0 ? 0 : 1;
    }
    return ms_since(t) / kProcessesPerRound;
  });
  warm_rounds.run(kRounds, 1);
  warm_rounds.print_sides("ms");
  warm_rounds.print_ratio("vorn ping / line echo", ping, echo_side);
  warm_rounds.print_ratio("vorn ping (library) / ssh -O check", ping, ssh_check_side);
  warm_rounds.print_ratio("vorn process / ssh -O check", vorn_process, ssh_check_side);

  std::printf("== cold autostart: %d rounds (empty home to first answer)\n", kColdRounds);
  Rounds cold_rounds;
  int cold_n = 0;
  const auto cold = cold_rounds.add("vorn autostart, empty home to first ping", [&] {
    auto home = vorn::resolve_home((dir / ("cold" + std::to_string(cold_n++))).string());
    vorn::ClientContext ctx{*home, false, vorn};
    const vorn::Request first = ping_request();
    auto t = Clock::now();
    auto pong = run_async(vorn::client_request(ctx, first), 1);
    double ms = ms_since(t);
    if (!pong.ok()) ++failures;
    vorn::bench::stop_daemon(*home);
    return ms;
  });
  const auto version = cold_rounds.add("`vorn --version` process", [&] {
    auto t = Clock::now();
    failures += run_shell(q(vorn) + " --version >/dev/null") == 0 ? 0 : 1;
    return ms_since(t);
  });
  // `vorn daemon start` in a home: a fresh one each round, or one that keeps its copy
  // of the program from the round before (the warm-up round makes it).
  auto start_in = [&](const std::string& exe, const std::string& home_name) {
    return [&, exe, home_name] {
      const bool fresh = home_name.empty();
      auto home = vorn::resolve_home(
          (dir / (fresh ? "first" + std::to_string(cold_n++) : home_name)).string());
      auto t = Clock::now();
      failures +=
          run_shell(q(exe) + " --home " + q(home->root) + " daemon start >/dev/null") == 0 ? 0 : 1;
      const double ms = ms_since(t);
      vorn::bench::stop_daemon(*home);
      return ms;
    };
  };
  const auto first =
      cold_rounds.add("first command in a fresh home (daemon start)", start_in(vorn, ""));
  const auto again = cold_rounds.add("daemon start, home has its copy", start_in(vorn, "again"));
  std::size_t baseline_first = 0, baseline_again = 0;
  if (!baseline.empty()) {
    baseline_first =
        cold_rounds.add("baseline: first command in a fresh home", start_in(baseline, ""));
    baseline_again =
        cold_rounds.add("baseline: daemon start, home has its copy", start_in(baseline, "again-b"));
  }
  cold_rounds.run(kColdRounds, 1);
  cold_rounds.print_sides("ms");
  cold_rounds.print_ratio("cold autostart / vorn --version", cold, version);
  if (!baseline.empty()) {
    cold_rounds.print_ratio("first command in a fresh home: vorn / baseline", first,
                            baseline_first);
    cold_rounds.print_ratio("daemon start with the copy: vorn / baseline", again, baseline_again);
  }

  std::printf("== %d clients at once: %d rounds, latency from the common release\n", kBurst,
              kBurstRounds);
  Rounds burst_rounds;
  double vorn_p99 = 0, echo_p99 = 0;
  const auto vorn_p50 = burst_rounds.add("vorn ping p50", [&] {
    auto lat = burst(kBurst, [&] { return ping_daemon(*warm_home); }, failures);
    vorn_p99 = percentile(lat, 0.99);
    return percentile(lat, 0.50);
  });
  const auto vorn_p99_side = burst_rounds.add("vorn ping p99", [&] { return vorn_p99; });
  const auto echo_p50 = burst_rounds.add("line echo p50", [&] {
    auto lat = burst(kBurst, [&] { return LineEcho::round_trip(echo.path()); }, failures);
    echo_p99 = percentile(lat, 0.99);
    return percentile(lat, 0.50);
  });
  const auto echo_p99_side = burst_rounds.add("line echo p99", [&] { return echo_p99; });
  burst_rounds.run(kBurstRounds, 1);
  burst_rounds.print_sides("ms");
  burst_rounds.print_ratio("vorn / echo at p50", vorn_p50, echo_p50);
  burst_rounds.print_ratio("vorn / echo at p99", vorn_p99_side, echo_p99_side);

  std::printf("== memory, one idle connection to the same sshd (smaps_rollup)\n");
  std::printf("  load average: %s\n", vorn::bench::load_average().c_str());
  const long rss = smaps_kib(daemon_pid, "Rss"), pss = smaps_kib(daemon_pid, "Pss");
  const long mrss = smaps_kib(master_pid, "Rss"), mpss = smaps_kib(master_pid, "Pss");
  std::string pool = shell_output(warm + " daemon status");
  std::printf("  vorn daemon (pid %ld)       RSS %6.2f MiB  PSS %6.2f MiB\n", daemon_pid,
              rss / 1024.0, pss / 1024.0);
  std::printf("  ssh ControlMaster (pid %ld) RSS %6.2f MiB  PSS %6.2f MiB\n", master_pid,
              mrss / 1024.0, mpss / 1024.0);
  if (mrss > 0 && mpss > 0) {
    std::printf("  ratio RSS %.2f, PSS %.2f; goal RSS <= 6 MiB: %s\n",
                static_cast<double>(rss) / static_cast<double>(mrss),
                static_cast<double>(pss) / static_cast<double>(mpss),
                rss <= 6 * 1024 ? "met" : "not met");
  }
  std::printf("  daemon status:\n%s", pool.c_str());
  if (failures > 0) std::printf("FAILURES: %d requests failed\n", failures);

  vorn::bench::stop_daemon(*warm_home);
  return failures == 0 ? 0 : 1;
}
