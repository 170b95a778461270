// `vorn exec HOST -- true` with a warm daemon against `ssh -S` on a ControlMaster,
// for a login user whose ~/.bashrc takes about 50 ms (a sleep), the way start-up
// files that load pyenv, nvm or conda do on real hosts: every program the host
// starts for a command that reads the file pays it once more. The same pair for the
// plain test user (a ~/.bashrc that returns at once) shows what is left without it.
// Rounds interleave the four sides (see rounds.hpp); each figure is the median of
// the per-round ratios, the load average is printed before and after.
// VORN_BENCH_BASELINE=<another vorn program> adds its exec to the same rounds (homes
// and daemons of its own): a before/after in one run.
// Usage: startup_bench [rounds] [runs per round]. Nothing is asserted.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness/test_sshd.hpp"
#include "programs.hpp"
#include "rounds.hpp"
#include "support/temp_dir.hpp"
#include "support/test_users.hpp"

namespace {

using vorn::bench::ms_per_shell_run;
using vorn::bench::q;
using vorn::bench::run_shell;
constexpr const char* kStartupSeconds = "0.05";

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::test;
  const int rounds = std::max(argc > 1 ? std::atoi(argv[1]) : 15, 1);
  const int runs = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
  const StartupUser& slow_user = kStartupUsers[0];
  if (!write_startup_file(slow_user)) {
    std::fprintf(stderr, "cannot write ~%s/%s (run as root after scripts/setup)\n", slow_user.user,
                 slow_user.file);
    return 1;
  }
  SshdOptions o;
  o.extra_config.push_back(std::string("SetEnv VORN_STARTUP_SLEEP=") + kStartupSeconds);
  auto sshd = vorn::bench::start_test_sshd(o);
  if (!sshd) return 1;
  TempDir dir;
  vorn::bench::write_ssh_config(dir / "slow_config", "slow", *sshd, slow_user.user);
  vorn::bench::write_ssh_config(dir / "plain_config", "plain", *sshd);
  const vorn::bench::SshMaster slow_master(*sshd, (dir / "cm-slow").string(), slow_user.user);
  const vorn::bench::SshMaster plain_master(*sshd, (dir / "cm-plain").string());
  if (!slow_master.up() || !plain_master.up()) {
    std::fprintf(stderr, "ControlMaster did not start\n");
    return 1;
  }
  // One home and daemon per program and host: each daemon keeps its connection warm.
  auto vorn_exec = [&](const std::string& exe, const std::string& home, const std::string& alias) {
    return "VORN_SSH_CONFIG=" + q((dir / (alias + "_config")).string()) + " " + q(exe) +
           " --home " + q((dir / home).string()) + " exec " + alias + " -- true >/dev/null";
  };
  const std::string vorn_slow = vorn_exec(VORN_EXE, "slow", "slow");
  const std::string vorn_plain = vorn_exec(VORN_EXE, "plain", "plain");
  const char* baseline = std::getenv("VORN_BENCH_BASELINE");
  const bool with_baseline = baseline != nullptr && *baseline != '\0';
  const std::string base_slow = with_baseline ? vorn_exec(baseline, "base-slow", "slow") : "";
  const std::string base_plain = with_baseline ? vorn_exec(baseline, "base-plain", "plain") : "";
  const std::string ssh_slow = slow_master.command("true");
  const std::string ssh_plain = plain_master.command("true");
  for (int i = 0; i < 3; ++i) {
    for (const std::string* cmd :
         {&vorn_slow, &ssh_slow, &vorn_plain, &ssh_plain, &base_slow, &base_plain}) {
      if (!cmd->empty() && run_shell(*cmd) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd->c_str());
        return 1;
      }
    }
  }
  vorn::bench::Rounds r;
  const auto vs = r.add(std::string("vorn exec true, ~/.bashrc of ") + kStartupSeconds + " s",
                        [&] { return ms_per_shell_run(vorn_slow, runs); });
  const auto ss = r.add(std::string("ssh -S true, ~/.bashrc of ") + kStartupSeconds + " s",
                        [&] { return ms_per_shell_run(ssh_slow, runs); });
  const auto vp =
      r.add("vorn exec true, plain ~/.bashrc", [&] { return ms_per_shell_run(vorn_plain, runs); });
  const auto sp =
      r.add("ssh -S true, plain ~/.bashrc", [&] { return ms_per_shell_run(ssh_plain, runs); });
  std::size_t bs = 0;
  std::size_t bp = 0;
  if (with_baseline) {
    bs = r.add("baseline vorn exec true, slow ~/.bashrc",
               [&] { return ms_per_shell_run(base_slow, runs); });
    bp = r.add("baseline vorn exec true, plain ~/.bashrc",
               [&] { return ms_per_shell_run(base_plain, runs); });
  }
  std::printf("warm `exec HOST true`, %d rounds of %d runs each side, interleaved:\n", rounds,
              runs);
  r.run(rounds);
  r.print_sides("ms");
  r.print_ratio("vorn exec / ssh -S, slow ~/.bashrc", vs, ss);
  r.print_ratio("vorn exec / ssh -S, plain ~/.bashrc", vp, sp);
  if (with_baseline) {
    r.print_ratio("baseline vorn exec / ssh -S, slow ~/.bashrc", bs, ss);
    r.print_ratio("baseline vorn exec / ssh -S, plain ~/.bashrc", bp, sp);
    r.print_ratio("vorn exec / baseline vorn exec, slow ~/.bashrc", vs, bs);
  }
  for (const char* home : {"slow", "plain"}) {
    run_shell(q(VORN_EXE) + " --home " + q((dir / home).string()) +
              " daemon stop --force >/dev/null 2>&1");
    if (with_baseline) {
      run_shell(q(baseline) + " --home " + q((dir / (std::string("base-") + home)).string()) +
                " daemon stop --force >/dev/null 2>&1");
    }
  }
  return 0;
}
