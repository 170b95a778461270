// exec of `true` over 50 saved hosts (10 loopback test hosts, 5 aliases each) through
// Engine::handle, against OpenSSH, in one run with the sides interleaved round by round:
//   cold: a new engine (empty pool, empty known_hosts) against 50 parallel `ssh`
//         processes, first with curve25519-sha256 + aes128-gcm on both sides, then with
//         each side's default algorithms;
//   warm: the same engine's second request against 50 parallel `ssh -S` on
//         ControlMasters (a bash loop that backgrounds them and waits).
// Reports the median of the per-round ratios (vorn / ssh) with min and max, the medians
// of each side, and the load average before and after. Nothing is asserted.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "env/engine_env.hpp"
#include "harness/process_run.hpp"
#include "harness/test_sshd.hpp"
#include "programs.hpp"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

// The address list, the selector and the parallel limit all follow from these two counts: 10 x 5
// gives 50 hosts.
constexpr int kServers = 10;
constexpr int kAliases = 5;
constexpr int kRounds = 15;
constexpr const char* kKex = "curve25519-sha256";
constexpr const char* kCipher = "aes128-gcm@openssh.com";

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string load_average() {
  // Cuts the text at its third space, which leaves the three averages: "0.52 0.58 0.59 1/823 4711"
  // becomes "0.52 0.58 0.59".
  std::string text = read_file("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

struct Stats {
  double median, min, max;
};

// Takes a copy because it sorts. The vector must not be empty. With 15 samples the median is index
// 7, the eighth smallest; an even count would give the upper of the two middle values.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Adds quotes but escapes nothing, so an argument must not contain a single quote itself.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Keeps the user's own ssh configuration and known hosts out of the run. BatchMode makes ssh fail
// instead of waiting at a prompt, which would stall a round.
std::vector<std::string> ssh_options(bool pinned) {
  std::vector<std::string> o = {"-F", "/dev/null",
                                "-i", TestSshd::client_key().string(),
                                "-o", "BatchMode=yes",
                                "-o", "StrictHostKeyChecking=no",
                                "-o", "UserKnownHostsFile=/dev/null",
                                "-o", "LogLevel=ERROR"};
  if (pinned) {
    o.insert(o.end(),
             {"-o", std::string("KexAlgorithms=") + kKex, "-o", std::string("Ciphers=") + kCipher});
  }
  return o;
}

// One bash script that starts every ssh in the background and waits for all.
std::string parallel_script(const std::vector<std::vector<std::string>>& commands) {
  std::string script;
  for (const auto& argv : commands) {
    for (const auto& a : argv) script += quote(a) + " ";
    script += ">/dev/null & ";
  }
  return script + "wait";
}

// The time includes starting bash and forking the ssh processes, not just their network work.
double time_script(const std::string& script) {
  const auto t = Clock::now();
  ProgramRun r = run_program({"bash", "-c", script});
  const double ms = ms_since(t);
  if (r.exit_code != 0) std::fprintf(stderr, "ssh side failed: %s\n", r.err.c_str());
  return ms;
}

double time_exec(EngineEnv& env, const std::string& selector) {
  ExecParams p;
  p.host = selector;
  p.command = "true";
  // Allows as many hosts at once as the selector names, so the request itself does not queue any.
  p.parallel = kServers * kAliases;
  const auto t = Clock::now();
  Answer a = env.call(Request{p});
  // The clock stops before the answer is checked. A failure is only printed; the time is still
  // returned and enters the series.
  const double ms = ms_since(t);
  if (!a.ok()) {
    std::fprintf(stderr, "vorn exec failed: %s\n", a.error().message.c_str());
  } else {
    for (const auto& r : a->as_array()) {
      if (!r.find("exit_code")->is_u64()) std::fprintf(stderr, "a host failed\n");
    }
  }
  return ms;
}

// Each ratio pairs two times from the same round, so load that slows both sides largely cancels
// out. The median ratio is therefore not the ratio of the medians: rounds (10, 20), (30, 30) and
// (20, 80) give a median ratio of 0.50, while the medians 20 and 30 would give 0.67. Below 1 means
// vorn was faster.
struct Series {
  std::vector<double> vorn, ssh, ratio;
  void add(double v, double s) {
    vorn.push_back(v);
    ssh.push_back(s);
    ratio.push_back(v / s);
  }
  void print(const char* name) const {
    const Stats r = stats(ratio), v = stats(vorn), s = stats(ssh);
    std::printf("%-34s vorn %7.1f ms  ssh %7.1f ms  ratio median %.2f (min %.2f, max %.2f)\n", name,
                v.median, s.median, r.median, r.min, r.max);
  }
};

}  // namespace
}  // namespace vorn::test

int main() {
  using namespace vorn;
  using namespace vorn::test;
  std::vector<std::unique_ptr<TestSshd>> servers;
  for (int i = 0; i < kServers; ++i) {
    SshdOptions o;
    o.address = fmt::format("127.0.0.{}", i + 1);
    o.max_sessions = 20;
    o.log_level = "ERROR";
    // The ssh side opens five connections to each server at once, all from this machine. sshd may
    // refuse unauthenticated connections beyond its startup limits, so these are raised or lifted.
    o.extra_config = {"MaxStartups 200", "PerSourceMaxStartups none"};
    auto s = bench::start_test_sshd(o);
    if (!s) return 1;
    servers.push_back(std::move(s));
  }
  std::vector<Host> hosts, pinned_hosts;
  std::string selector;
  std::vector<std::vector<std::string>> cold_ssh[2];  // [pinned]
  for (int i = 0; i < kServers; ++i) {
    for (int k = 0; k < kAliases; ++k) {
      const std::string alias = fmt::format("h{}x{}", i, k);
      Host h = host_of(alias, *servers[i]);
      hosts.push_back(h);
      // Set only after the copy into hosts, so that hosts keeps the default algorithms and
      // pinned_hosts gets the fixed ones.
      h.algorithms = {{"kexalgorithms", kKex}, {"ciphers", kCipher}};
      pinned_hosts.push_back(h);
      // Builds one comma-separated list, "h0x0,h0x1,...,h9x4", that addresses all hosts in a
      // single request.
      selector += (selector.empty() ? "" : ",") + alias;
      for (int pinned = 0; pinned < 2; ++pinned) {
        std::vector<std::string> argv{"ssh"};
        for (auto& o : ssh_options(pinned)) argv.push_back(o);
        argv.insert(argv.end(), {"-p", std::to_string(servers[i]->port()),
                                 TestSshd::login_user() + "@" + servers[i]->address(), "true"});
        cold_ssh[pinned].push_back(argv);
      }
    }
  }

  // 50 ControlMasters, one per alias, as a warm ssh client keeps them.
  TempDir cm_dir;
  std::vector<std::vector<std::string>> warm_ssh;
  std::vector<std::vector<std::string>> masters;
  for (std::size_t n = 0; n < hosts.size(); ++n) {
    // Hosts were added server by server, so integer division finds the server: n = 12 is alias
    // h2x2 on server 2.
    const TestSshd& s = *servers[n / kAliases];
    const std::string control = (cm_dir / fmt::format("cm{}", n)).string();
    std::vector<std::string> base{"ssh"};
    for (auto& o : ssh_options(false)) base.push_back(o);
    base.insert(base.end(), {"-o", "ControlPath=" + control, "-p", std::to_string(s.port()),
                             TestSshd::login_user() + "@" + s.address()});
    std::vector<std::string> master = base;
    // The options go right after "ssh", ahead of the destination. With -f, ssh moves to the
    // background only after authentication, so run_program returns once the master is logged in;
    // -N runs no remote command and ControlPersist keeps the master alive between rounds.
    master.insert(master.begin() + 1, {"-M", "-f", "-N", "-o", "ControlPersist=yes"});
    if (run_program(master).exit_code != 0) {
      std::fprintf(stderr, "ControlMaster %zu did not start\n", n);
      return 1;
    }
    // Stored before "true" is appended, because the shutdown at the end needs the same ControlPath
    // and destination without a command.
    masters.push_back(base);
    base.push_back("true");
    warm_ssh.push_back(base);
  }
  const std::string warm_script = parallel_script(warm_ssh);
  // Index 0 holds the default algorithms and index 1 the pinned ones, as in cold_ssh. Building the
  // scripts here keeps that work out of the timings.
  const std::string cold_scripts[2] = {parallel_script(cold_ssh[0]), parallel_script(cold_ssh[1])};

  std::printf(
      "exec of true over %d saved hosts (%d test hosts x %d aliases), %d rounds, "
      "interleaved\n",
      kServers * kAliases, kServers, kAliases, kRounds);
  std::printf("load average before: %s\n", load_average().c_str());
  auto tune = [](Config& c) {
    // Above the 50 hosts of one request.
    c.exec_concurrency = 64;
    c.use_agent = false;
    c.use_default_keys = false;
  };
  Series cold_pinned, cold_default, warm;
  // Runs 16 rounds and keeps 15.
  for (int round = 0; round < kRounds + 1; ++round) {
    const bool counted = round > 0;  // the first round warms caches and is dropped
    double v, s;
    {
      // A new environment each round makes this a cold start. Its scope closes before the ssh side
      // is timed, and saving the hosts happens outside the timed call.
      EngineEnv env(tune);
      env.save_hosts(pinned_hosts);
      v = time_exec(env, selector);
    }
    s = time_script(cold_scripts[1]);
    if (counted) cold_pinned.add(v, s);
    {
      // This environment has to outlive both requests: the first is the cold sample, and the
      // second finds the engine as the first left it, which makes it the warm one.
      EngineEnv env(tune);
      env.save_hosts(hosts);
      v = time_exec(env, selector);
      s = time_script(cold_scripts[0]);
      // Must come before v and s are overwritten by the warm pair.
      if (counted) cold_default.add(v, s);
      v = time_exec(env, selector);
      s = time_script(warm_script);
      if (counted) warm.add(v, s);
    }
  }
  cold_pinned.print("cold, curve25519 + aes128-gcm:");
  cold_default.print("cold, each side's defaults:");
  warm.print("warm (pool vs ssh -S ControlMaster):");
  std::printf("load average after: %s\n", load_average().c_str());

  for (auto base : masters) {
    // Works on a copy of each command. "-O exit" asks the master behind that ControlPath to quit;
    // ControlPersist=yes would otherwise leave it running after the benchmark. This has to happen
    // while cm_dir still holds the sockets.
    base.insert(base.begin() + 1, {"-O", "exit"});
    run_program(base);
  }
  return 0;
}
