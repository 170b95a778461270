// The idle daemon's memory: RSS and PSS (smaps_rollup) of a daemon holding one idle
// pooled connection, against an OpenSSH ControlMaster with one connection to the
// same sshd, and optionally against the daemon of another vorn build given as the
// first argument (a before/after comparison). Each round starts every side afresh
// (an empty home, a new master), lets it settle idle, reads its figures and stops it;
// the sides run interleaved round by round. The last vorn daemon's resident pages are
// then listed by what holds them (the executable, each library, heap, anonymous).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/home.hpp"
#include "daemon_home.hpp"
#include "harness/test_sshd.hpp"
#include "programs.hpp"
#include "rounds.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::bench::q;
using vorn::bench::Rounds;
using vorn::bench::run_shell;
using vorn::bench::smaps_kib;

constexpr int kRounds = 5;
// Idle for longer than one housekeeping tick (30 s), so its pass has run.
constexpr auto kSettle = std::chrono::seconds(35);
constexpr auto kMasterSettle = std::chrono::seconds(3);

// Resident KiB (RSS, PSS) per mapping name: the executable, libraries, [heap],
// [stack], and "[anon]" for nameless mappings (thread stacks, malloc arenas, pools).
void print_breakdown(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<long, long>> by_name;
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(' ') < line.find(':')) {
      auto slash = line.find('/');
      auto bracket = line.find('[');
      name = slash != std::string::npos     ? line.substr(slash)
             : bracket != std::string::npos ? line.substr(bracket)
                                            : "[anon]";
    } else if (line.starts_with("Rss:")) {
      by_name[name].first += std::stol(line.substr(4));
    } else if (line.starts_with("Pss:")) {
      by_name[name].second += std::stol(line.substr(4));
    }
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> rows(by_name.begin(), by_name.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::printf("  resident pages of the last daemon (KiB RSS / PSS):\n");
  for (const auto& [n, v] : rows) {
    if (v.first > 0) std::printf("    %6ld %6ld  %s\n", v.first, v.second, n.c_str());
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) std::printf("  %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::test;
  std::signal(SIGPIPE, SIG_IGN);
  auto sshd = vorn::bench::start_test_sshd();
  if (!sshd) return 1;
  TempDir dir;
  vorn::bench::use_socket_base(dir.path());
  vorn::bench::write_ssh_config(dir / "ssh_config", "web", *sshd);
  ::setenv("VORN_SSH_CONFIG", (dir / "ssh_config").c_str(), 1);
  // The programs as their builds made them, which is what users run (the release
  // build strips vorn); each home's daemon runs from its copy of the program.
  const std::string vorn = VORN_EXE;
  const std::string other = argc > 1 ? argv[1] : "";
  vorn::bench::print_program_sizes({vorn, other});

  int homes = 0, failures = 0;
  long last_pid = 0;
  // One side per vorn build: a daemon with one idle pooled connection; its PSS is
  // kept for the PSS side of the same round.
  auto daemon_side = [&](const std::string& exe, double& pss_out) {
    return [&, exe]() -> double {
      auto home = vorn::resolve_home((dir / ("home" + std::to_string(homes++))).string());
      vorn::bench::write_long_idle_config(*home);
      const std::string cli = q(exe) + " --home " + q(home->root);
      if (run_shell(cli + " exec web -- true >/dev/null") != 0) ++failures;
      std::this_thread::sleep_for(kSettle);
      const long pid = vorn::bench::daemon_pid(*home);
      const long rss = smaps_kib(pid, "Rss");
      pss_out = static_cast<double>(smaps_kib(pid, "Pss")) / 1024.0;
      if (exe == vorn) {
        if (last_pid == 0) print_breakdown(pid);
        last_pid = pid;
      }
      vorn::bench::stop_daemon(*home);
      return static_cast<double>(rss) / 1024.0;
    };
  };
  double master_pss = 0, vorn_pss = 0, other_pss = 0;

  Rounds rounds;
  const auto rss = rounds.add("vorn daemon RSS", daemon_side(vorn, vorn_pss));
  const auto pss = rounds.add("vorn daemon PSS", [&] { return vorn_pss; });
  std::size_t other_rss = 0, other_pss_side = 0;
  if (argc > 1) {
    other_rss = rounds.add("other vorn daemon RSS", daemon_side(other, other_pss));
    other_pss_side = rounds.add("other vorn daemon PSS", [&] { return other_pss; });
  }
  const auto mrss = rounds.add("ssh ControlMaster RSS", [&]() -> double {
    const vorn::bench::SshMaster master(*sshd, (dir / "cm").string());
    if (!master.up()) ++failures;
    std::this_thread::sleep_for(kMasterSettle);
    const long pid = master.pid();
    const long kib = smaps_kib(pid, "Rss");
    master_pss = static_cast<double>(smaps_kib(pid, "Pss")) / 1024.0;
    return static_cast<double>(kib) / 1024.0;
  });
  const auto mpss = rounds.add("ssh ControlMaster PSS", [&] { return master_pss; });

  std::printf("== idle memory, one pooled connection: %d rounds (smaps_rollup)\n", kRounds);
  rounds.run(kRounds);
  rounds.print_sides("MiB");
  rounds.print_ratio("vorn / ControlMaster RSS", rss, mrss);
  rounds.print_ratio("vorn / ControlMaster PSS", pss, mpss);
  if (argc > 1) {
    rounds.print_ratio("vorn / other vorn RSS", rss, other_rss);
    rounds.print_ratio("vorn / other vorn PSS", pss, other_pss_side);
  }
  const double rss_median = vorn::bench::median_of(rounds.values(rss));
  std::printf("  goal RSS <= 6 MiB: %s (median %.2f MiB)\n", rss_median <= 6 ? "met" : "not met",
              rss_median);
  if (failures > 0) std::printf("FAILURES: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
