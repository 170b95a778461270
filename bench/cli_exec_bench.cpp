// The whole `vorn exec HOST true` process with a warm daemon against `ssh -S`
// on a ControlMaster to the same loopback host. Rounds interleave the sides
// (see rounds.hpp); the figure is the median of the per-round ratios with their
// min and max, and the load average is printed before and after. Where a warm
// exec spends its time comes from two more sides in the same rounds: `vorn
// --version` (the process alone: loading, start, exit) and `vorn daemon status`
// (the process plus a round trip over the daemon's pipe), so that
//   process = --version, pipe and daemon = status - --version,
//   engine and output = exec - status.
// Then commands per second from 10 parallel callers of each.
// VORN_BENCH_BASELINE=<another vorn program> adds its exec and --version to the
// same rounds (its own home and daemon), and 20 execs at once of each with the CPU time
// its daemon spent on them: a before/after of the process and of a busy daemon in one
// run. Each run starts its own daemons, and their medians move by a few percent from
// run to run: a small difference needs several runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/test_sshd.hpp"
#include "programs.hpp"
#include "rounds.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::bench::Clock;
using vorn::bench::ms_per_shell_run;
using vorn::bench::q;
using vorn::bench::run_shell;
constexpr int kRounds = 21;
constexpr int kRunsPerRound = 10;
constexpr int kParallel = 10;
constexpr int kPerCaller = 20;
constexpr int kTogether = 20;

std::string fmt_together(const std::string& who) {
  return std::to_string(kTogether) + " x " + who + " exec at once (wall)";
}

// The wall time of `n` runs of `cmd` started together, in ms.
double ms_for_together(const std::string& cmd, int n) {
  const auto t = Clock::now();
  std::vector<std::thread> runs;
  for (int i = 0; i < n; ++i) runs.emplace_back([&] { (void)run_shell(cmd); });
  for (auto& th : runs) th.join();
  return vorn::bench::ms_since(t);
}

// The daemon's pid, from `daemon status --json` run with `vorn_base`; 0 if none.
long daemon_pid(const std::string& vorn_base) {
  const std::string out = vorn::bench::shell_output(vorn_base + "daemon status --json");
  const auto at = out.find("\"pid\":");
  return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 6);
}

// The time its threads have run on a CPU, in ms (the first field of each
// thread's schedstat, ns): finer than the clock ticks of /proc/PID/stat. The
// daemon's threads are a fixed pool, so none ends with its time between two looks.
double cpu_ms(long pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e6;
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
  auto sshd = vorn::bench::start_test_sshd();
  if (!sshd) return 1;
  TempDir dir;
  vorn::bench::write_ssh_config(dir / "ssh_config", "web1", *sshd);
  const vorn::bench::SshMaster master(*sshd, (dir / "cm").string());
  if (!master.up()) {
    std::fprintf(stderr, "ControlMaster did not start\n");
    return 1;
  }
  const std::string vorn_base = "VORN_SSH_CONFIG=" + q((dir / "ssh_config").string()) + " " +
                                q(VORN_EXE) + " --home " + q((dir / "home").string()) + " ";
  const std::string vorn = vorn_base + "exec web1 -- true >/dev/null";
  const std::string ssh = master.command("true");
  // Warm both: the daemon starts and connects, the master is up.
  for (int i = 0; i < 5; ++i) {
    run_shell(vorn);
    run_shell(ssh);
  }
  const char* baseline_exe = std::getenv("VORN_BENCH_BASELINE");
  std::string baseline_exec;
  std::string baseline_version;
  if (baseline_exe && *baseline_exe) {
    const std::string base = "VORN_SSH_CONFIG=" + q((dir / "ssh_config").string()) + " " +
                             q(baseline_exe) + " --home " + q((dir / "baseline").string()) + " ";
    baseline_exec = base + "exec web1 -- true >/dev/null";
    baseline_version = base + "--version >/dev/null";
    for (int i = 0; i < 5; ++i) run_shell(baseline_exec);
  }
  const std::string version = vorn_base + "--version >/dev/null";
  const std::string status = vorn_base + "daemon status >/dev/null";
  vorn::bench::Rounds rounds;
  // VORN_BENCH_ROUNDS=N for more rounds than the default, where the load of a shared
  // machine hides a small difference.
  const char* rounds_text = std::getenv("VORN_BENCH_ROUNDS");
  const int round_count =
      rounds_text && std::atoi(rounds_text) > 0 ? std::atoi(rounds_text) : kRounds;
  const auto v =
      rounds.add("vorn exec web1 true", [&] { return ms_per_shell_run(vorn, kRunsPerRound); });
  const auto s = rounds.add("ssh -S true", [&] { return ms_per_shell_run(ssh, kRunsPerRound); });
  const auto ver = rounds.add("vorn --version (process alone)",
                              [&] { return ms_per_shell_run(version, kRunsPerRound); });
  const auto st = rounds.add("vorn daemon status (process + pipe)",
                             [&] { return ms_per_shell_run(status, kRunsPerRound); });
  std::optional<std::size_t> bv;
  std::optional<std::size_t> bver;
  if (!baseline_exec.empty()) {
    bv = rounds.add("baseline vorn exec web1 true",
                    [&] { return ms_per_shell_run(baseline_exec, kRunsPerRound); });
    bver = rounds.add("baseline vorn --version",
                      [&] { return ms_per_shell_run(baseline_version, kRunsPerRound); });
  }
  // Twenty execs at once, each side in its own rounds' turn: what a busy agent (or
  // several) asks of one daemon.
  std::optional<std::size_t> together;
  std::optional<std::size_t> baseline_together;
  std::optional<std::size_t> together_cpu;
  std::optional<std::size_t> baseline_together_cpu;
  // Each burst notes what its daemon ran; the side after it gives that, per exec.
  double burst_cpu = 0;
  const auto burst = [&](const std::string& cmd, long pid) {
    const double before = cpu_ms(pid);
    const double ms = ms_for_together(cmd, kTogether);
    burst_cpu = (cpu_ms(pid) - before) / kTogether;
    return ms;
  };
  if (!baseline_exec.empty()) {
    const long pid = daemon_pid(vorn_base);
    const long baseline_pid =
        daemon_pid("VORN_SSH_CONFIG=" + q((dir / "ssh_config").string()) + " " + q(baseline_exe) +
                   " --home " + q((dir / "baseline").string()) + " ");
    if (pid <= 0 || baseline_pid <= 0) {
      std::fprintf(stderr, "a daemon's pid could not be read\n");
      return 1;
    }
    together = rounds.add(fmt_together("vorn"), [&, pid] { return burst(vorn, pid); });
    together_cpu = rounds.add("  its daemon's CPU per exec", [&] { return burst_cpu; });
    baseline_together = rounds.add(fmt_together("baseline vorn"), [&, baseline_pid] {
      return burst(baseline_exec, baseline_pid);
    });
    baseline_together_cpu = rounds.add("  its daemon's CPU per exec", [&] { return burst_cpu; });
  }
  std::printf("warm `exec web1 true`, %d rounds of %d runs each side, interleaved:\n", round_count,
              kRunsPerRound);
  rounds.run(round_count);
  rounds.print_sides("ms");
  rounds.print_ratio("vorn exec / ssh -S", v, s);
  rounds.print_ratio("vorn --version / ssh -S", ver, s);
  rounds.print_difference("pipe and daemon: status - --version", st, ver, "ms");
  rounds.print_difference("engine and output: exec - status", v, st, "ms");
  if (bv && bver) {
    rounds.print_ratio("baseline vorn exec / ssh -S", *bv, s);
    rounds.print_ratio("vorn exec / baseline vorn exec", v, *bv);
    rounds.print_ratio("vorn --version / baseline --version", ver, *bver);
    rounds.print_ratio("20 execs at once / baseline", *together, *baseline_together);
    rounds.print_ratio("daemon CPU, 20 at once / baseline", *together_cpu, *baseline_together_cpu);
  }
  const double vorn_rate = per_second(vorn);
  const double ssh_rate = per_second(ssh);
  std::printf("%d parallel callers: vorn %.1f cmd/s, ssh -S %.1f cmd/s\n", kParallel, vorn_rate,
              ssh_rate);
  if (!baseline_exec.empty()) {
    std::printf("%d parallel callers: baseline vorn %.1f cmd/s\n", kParallel,
                per_second(baseline_exec));
    run_shell(q(baseline_exe) + " --home " + q((dir / "baseline").string()) +
              " daemon stop --force >/dev/null 2>&1");
  }
  std::printf("load average after: %s\n", vorn::bench::load_average().c_str());
  run_shell(q(VORN_EXE) + " --home " + q((dir / "home").string()) +
            " daemon stop --force >/dev/null 2>&1");
  return 0;
}
