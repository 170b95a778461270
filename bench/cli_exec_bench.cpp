// The whole `vorn exec HOST true` process with a warm daemon against `ssh -S`
// on a ControlMaster to the same loopback host. Rounds interleave the two sides
// (vorn, ssh, vorn, ssh ...); the figure is the median of the per-round ratios
// with their min and max, and the load average is printed before and after.
// Then commands per second from 10 parallel callers of each.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/process_run.hpp"
#include "harness/test_sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 21;
constexpr int kRunsPerRound = 10;
constexpr int kParallel = 10;
constexpr int kPerCaller = 20;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int run_shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double ms_per_run(const std::string& cmd, int runs) {
  const auto t = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (run_shell(cmd) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count() / runs;
}

double per_second(const std::string& cmd) {
  const auto t = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kParallel; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kPerCaller; ++i) (void)run_shell(cmd);
    });
  }
  for (auto& th : callers) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t).count();
  return kParallel * kPerCaller / secs;
}

}  // namespace

int main() {
  using namespace vorn::test;
  std::string why;
  auto sshd = TestSshd::start(SshdOptions{}, &why);
  if (!sshd) {
    std::fprintf(stderr, "test sshd did not start: %s\n", why.c_str());
    return 1;
  }
  TempDir dir;
  {
    std::ofstream cfg(dir / "ssh_config");
    cfg << "Host web1\n  HostName " << sshd->address() << "\n  Port " << sshd->port()
        << "\n  User " << TestSshd::login_user() << "\n  IdentityFile "
        << TestSshd::client_key().string() << "\n";
  }
  const std::string vorn = "VORN_SSH_CONFIG='" + (dir / "ssh_config").string() + "' '" + VORN_EXE +
                           "' --home '" + (dir / "home").string() + "' exec web1 -- true >/dev/null";
  const std::string control = (dir / "cm").string();
  const std::string ssh_opts = "-F /dev/null -i '" + TestSshd::client_key().string() +
                               "' -o BatchMode=yes -o StrictHostKeyChecking=no "
                               "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ControlPath='" +
                               control + "' -p " + std::to_string(sshd->port()) + " " +
                               TestSshd::login_user() + "@" + sshd->address();
  if (run_shell("ssh -M -f -N -o ControlPersist=yes " + ssh_opts) != 0) {
    std::fprintf(stderr, "ControlMaster did not start\n");
    return 1;
  }
  const std::string ssh = "ssh " + ssh_opts + " true";
  // Warm both: the daemon starts and connects, the master is up.
  for (int i = 0; i < 5; ++i) {
    run_shell(vorn);
    run_shell(ssh);
  }
  std::printf("load average before: %s\n", load_average().c_str());
  std::vector<double> ratios, vorn_ms, ssh_ms;
  for (int r = 0; r < kRounds; ++r) {
    const double v = ms_per_run(vorn, kRunsPerRound);
    const double s = ms_per_run(ssh, kRunsPerRound);
    vorn_ms.push_back(v);
    ssh_ms.push_back(s);
    ratios.push_back(v / s);
  }
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  std::printf("warm `exec web1 true`, %d rounds of %d runs each side, interleaved:\n", kRounds,
              kRunsPerRound);
  std::printf("  vorn process  median %.2f ms\n", median(vorn_ms));
  std::printf("  ssh -S        median %.2f ms\n", median(ssh_ms));
  std::printf("  ratio vorn/ssh  median %.3f  min %.3f  max %.3f\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  const double vorn_rate = per_second(vorn);
  const double ssh_rate = per_second(ssh);
  std::printf("%d parallel callers: vorn %.1f cmd/s, ssh -S %.1f cmd/s\n", kParallel, vorn_rate,
              ssh_rate);
  std::printf("load average after: %s\n", load_average().c_str());
  run_shell("ssh -O exit " + ssh_opts + " 2>/dev/null");
  run_shell("'" + std::string(VORN_EXE) + "' --home '" + (dir / "home").string() +
            "' daemon stop --force >/dev/null 2>&1");
  return 0;
}
