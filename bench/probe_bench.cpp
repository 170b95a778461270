// Host probes, in one run with the sides interleaved round by round:
//   status: the status request through Engine::handle on a warm pooled connection,
//           against the same script (top 5) sent by `ssh host sh -c` to the same sshd;
//   perf parsing: 600 Linux readings with 300 interfaces and 20 disks each, parsed and
//           summarised, per call.
// Reports medians with min and max, the per-round ratio, and the load average before
// and after. Nothing is asserted.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/shell_quote.hpp"
#include "env/engine_env.hpp"
#include "engine/probe/perf_sampling.hpp"
#include "engine/probe/probe_runner.hpp"
#include "harness/process_run.hpp"
#include "harness/test_sshd.hpp"
#include "programs.hpp"
#include "rounds.hpp"

namespace {

constexpr int kRounds = 10;

std::string perf_readings() {
  std::string out;
  for (int r = 0; r <= 600; ++r) {
    out += fmt::format("@@sample\n{}.5\ncpu  {} 0 {} {} 0 0 0 0 0 0\n", 1700000000 + r, r * 40,
                       r * 10, r * 50);
    out += "MemTotal: 8000000 kB\nMemAvailable: 4000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
    out += "load 0.42\n";
    for (int i = 0; i < 300; ++i) {
      out += fmt::format("net  veth{}: {} 1 0 0 0 0 0 0 {} 1 0 0 0 0 0 0\n", i, r * 1000 + i,
                         r * 500 + i);
    }
    for (int d = 0; d < 20; ++d) {
      out += fmt::format("disk 8 {} sd{} 1 0 {} 0 1 0 {} 0 0 {} 0 0 0 0 0\n", d,
                         static_cast<char>('a' + d), r * 8, r * 16, r * 3);
    }
  }
  return out + "@@end\n";
}

}  // namespace

int main() {
  using namespace vorn;
  using namespace vorn::test;
  SshdOptions o;
  o.log_level = "ERROR";
  auto sshd = bench::start_test_sshd(o);
  if (!sshd) return 1;
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  req::Status status;
  status.host = "web1";
  status.top = 5;
  const std::string script = *status_script_for("linux", 5);
  const std::vector<std::string> ssh = {
      "ssh", "-F", "/dev/null", "-i", TestSshd::client_key().string(), "-p",
      std::to_string(sshd->port()), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
      "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
      TestSshd::login_user() + "@" + sshd->address(), "sh -c " + shell_quote(script)};
  (void)env.call(Request{status});  // connects the pool

  const std::string readings = perf_readings();
  bench::Rounds rounds;
  const auto vorn_side = rounds.add("status through the engine (warm)", [&] {
    const auto t = bench::Clock::now();
    const Answer a = env.call(Request{status});
    if (!a.ok()) std::fprintf(stderr, "status failed: %s\n", a.error().message.c_str());
    return bench::ms_since(t);
  });
  const auto ssh_side = rounds.add("same script through ssh host sh -c", [&] {
    const auto t = bench::Clock::now();
    const ProgramRun r = run_program(ssh);
    if (r.exit_code != 0) std::fprintf(stderr, "ssh failed: %s\n", r.err.c_str());
    return bench::ms_since(t);
  });
  rounds.add("perf parse + summary, 600 readings x 300 ifaces", [&] {
    const auto t = bench::Clock::now();
    const auto samples = parse_linux_samples(readings, 1.0);
    const auto summary = summarize_samples(samples);
    if (samples.size() != 600 || summary.empty()) std::fprintf(stderr, "perf parse wrong\n");
    return bench::ms_since(t);
  });
  std::printf("perf text: %zu bytes\n", readings.size());
  rounds.run(kRounds, 1);
  rounds.print_sides("ms");
  rounds.print_ratio("status: engine / ssh sh -c", vorn_side, ssh_side);
  return 0;
}
