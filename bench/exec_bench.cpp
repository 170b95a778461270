// Remote execution against OpenSSH on one loopback test host, each part in
// interleaved rounds (see rounds.hpp):
//   exec     a warm exec of `true`: run_remote_command on a kept connection, a bare
//            channel on it, `ssh -S` on a ControlMaster, and `ssh -S` sending the
//            remote steps of the wrapper one by one (what each step costs the host);
//            plus the client CPU time of an engine exec and of a bare channel, by
//            the process's clock and by the clocks of the threads that run them;
//   cpu      the engine and the bare channel alone (no other program runs between
//            them), for their CPU times;
//   capture  output of a generator (plain, ANSI-heavy, with a secret to mask)
//            captured by the engine against `ssh -S host <same generator> > file`.
// Usage: exec_bench [exec|cpu|capture|all] [rounds] [capture bytes] [generator]. Rounds
// may be given as EXEC/CAPTURE (all 60/3: every figure in one run, each part with
// rounds of its own size); a generator name (or the start of one) runs that capture
// alone, for a profile of it. Nothing is asserted.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exec/exec.hpp"
#include "engine/ssh/connection.hpp"
#include "env/exec_env.hpp"
#include "harness/process_run.hpp"
#include "io_runner.hpp"
#include "rounds.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::ms_since;

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::vector<std::string> ssh_base(const TestSshd& sshd, const std::string& control) {
  return {"ssh",
          "-F",
          "/dev/null",
          "-i",
          TestSshd::client_key().string(),
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "LogLevel=ERROR",
          "-o",
          "ControlPath=" + control,
          "-p",
          std::to_string(sshd.port()),
          TestSshd::login_user() + "@" + sshd.address()};
}

double time_ssh(std::vector<std::string> argv, const std::string& command) {
  argv.push_back(command);
  const auto t = Clock::now();
  ProgramRun r = run_program(argv);
  if (r.exit_code != 0) std::fprintf(stderr, "ssh failed: %s\n", r.err.c_str());
  return ms_since(t);
}

struct Generator {
  const char* name;
  std::string command;
  std::vector<std::string> secrets;
};

void bench_exec(bench::IoRunner& io, ExecEnv& env, const TestSshd& sshd,
                const std::vector<std::string>& via_master, int rounds, bool with_ssh) {
  auto conn = io.run(env.connect(sshd, TestSshd::login_user()));
  if (!conn.ok()) {
    std::fprintf(stderr, "connect: %s\n", conn.error().message.c_str());
    std::exit(1);
  }
  // Client CPU is read twice: the process's clock, and the clock of the runner's
  // threads alone (what the exec itself costs, without the benchmark's thread).
  struct Cpu {
    double process = 0, runner = 0, wakeups = 0, switches = 0;
  };
  Cpu engine_cpu, bare_cpu;
  auto measured = [&](Cpu& out, auto&& body) {
    const std::uint64_t wakeups = (*conn)->loop_wakeups();
    const double cpu = cpu_ms();
    const double runner = io.cpu_ms();
    const double switches = io.switches();
    const auto t = Clock::now();
    body();
    const double ms = ms_since(t);
    out.switches = io.switches() - switches;
    out.process = cpu_ms() - cpu;
    out.runner = io.cpu_ms() - runner;
    out.wakeups = static_cast<double>((*conn)->loop_wakeups() - wakeups);
    return ms;
  };
  auto engine_exec = [&] {
    return measured(engine_cpu, [&] {
      auto r = io.run(run_remote_command(*conn, "true", "", 30s));
      if (!r.ok() || r->exit_status != 0u) std::fprintf(stderr, "exec failed\n");
    });
  };
  auto bare_run = [&] {
    bool ok = io.run([&]() -> asio::awaitable<bool> {
      auto ch = co_await (*conn)->open_channel();
      if (!ch.ok() || !(co_await ch->request_exec("true")).ok()) co_return false;
      (void)co_await ch->send_eof();
      co_return (co_await ch->wait_exit()).ok();
    }());
    if (!ok) std::fprintf(stderr, "bare channel failed\n");
  };
  auto bare_channel = [&] { return measured(bare_cpu, bare_run); };
  // The remote steps of a wrapped `true`, each row adding one.
  const std::string decode = R"~(exec sh -c 'eval "$(printf %b "$1")"' vorn true)~";
  // A line feed makes the command travel packed: the host unpacks it with printf.
  const std::string packed = wrap_remote_command("true\n", false, "t0ken");
  const std::string sent = wrap_remote_command("true", false, "t0ken");

  bench::Rounds r;
  // The side that runs first in a round, after a second of ssh runs, finds the
  // runner's threads cold and pays more CPU for the same work: a bare channel
  // takes that place, so that the engine and the bare channel compared below
  // both run warm. Its own figures show what the cold start costs.
  Cpu cold_cpu;
  const auto cold = r.add("bare channel, first in the round (cold)",
                          [&] { return measured(cold_cpu, bare_run); });
  const auto cold_runner_side =
      r.add("  its client CPU (runner threads)", [&] { return cold_cpu.runner; });
  const auto engine = r.add("run_remote_command(true), kept connection", engine_exec);
  const auto engine_cpu_side = r.add("  its client CPU (process)", [&] { return engine_cpu.process; });
  const auto engine_runner_side =
      r.add("  its client CPU (runner threads)", [&] { return engine_cpu.runner; });
  r.add("  its connection's wake-ups", [&] { return engine_cpu.wakeups; }, "  ");
  const auto engine_switches =
      r.add("  its runner threads' context switches", [&] { return engine_cpu.switches; }, "  ");
  const auto bare = r.add("bare channel running true, same connection", bare_channel);
  const auto bare_cpu_side = r.add("  its client CPU (process)", [&] { return bare_cpu.process; });
  const auto bare_runner_side =
      r.add("  its client CPU (runner threads)", [&] { return bare_cpu.runner; });
  r.add("  its connection's wake-ups", [&] { return bare_cpu.wakeups; }, "  ");
  const auto bare_switches =
      r.add("  its runner threads' context switches", [&] { return bare_cpu.switches; }, "  ");
  std::size_t ssh = 0, ssh_sh = 0, ssh_decode = 0, ssh_packed = 0, ssh_sent = 0;
  if (with_ssh) {
    ssh = r.add("ssh -S: true", [&] { return time_ssh(via_master, "true"); });
    ssh_sh = r.add("ssh -S: exec sh -c true", [&] { return time_ssh(via_master, "exec sh -c true"); });
    ssh_decode = r.add("ssh -S: sh decoding its $1 with printf",
                       [&] { return time_ssh(via_master, decode); });
    ssh_packed = r.add("ssh -S: what the engine sends for true + LF (printf)",
                       [&] { return time_ssh(via_master, packed); });
    ssh_sent =
        r.add("ssh -S: what the engine sends for true", [&] { return time_ssh(via_master, sent); });
  }
  std::printf("warm exec of true, %d interleaved rounds%s:\n", rounds,
              with_ssh ? "" : " (engine and bare channel only)");
  r.run(rounds, 5);
  r.print_sides("ms");
  if (with_ssh) {
    r.print_ratio("engine / ssh -S true", engine, ssh);
    r.print_ratio("bare channel / ssh -S true", bare, ssh);
  }
  r.print_difference("engine CPU - bare channel CPU (process)", engine_cpu_side, bare_cpu_side,
                     "ms");
  r.print_difference("engine CPU - bare channel CPU (runner)", engine_runner_side,
                     bare_runner_side, "ms");
  r.print_difference("engine - bare channel context switches (runner)", engine_switches,
                     bare_switches, "");
  r.print_difference("cold bare channel CPU - warm one (runner)", cold_runner_side,
                     bare_runner_side, "ms");
  (void)cold;
  if (with_ssh) {
    r.print_difference("step: sh after the login shell", ssh_sh, ssh, "ms");
    r.print_difference("step: printf decoding in sh", ssh_decode, ssh_sh, "ms");
    r.print_difference("packed command - plain command", ssh_packed, ssh_sent, "ms");
    r.print_difference("what is sent now - plain true", ssh_sent, ssh, "ms");
  }
}

void bench_capture(bench::IoRunner& io, ExecEnv& env, const TestSshd& sshd,
                   const std::vector<std::string>& via_master, int rounds, std::uint64_t bytes,
                   const std::string& only_generator) {
  auto conn = io.run(env.connect(sshd, TestSshd::login_user()));
  if (!conn.ok()) {
    std::fprintf(stderr, "connect: %s\n", conn.error().message.c_str());
    std::exit(1);
  }
  const std::string count = std::to_string(bytes);
  const Generator generators[] = {
      {"plain",
       "yes 'plain output line with some words and numbers 0123456789' | head -c " + count,
       {}},
      {"ansi-heavy",
       R"~(yes "$(printf '\033[1;31mERROR\033[0m \033[32mok\033[0m \033[4mlink\033[0m x\033[2K\r')" | head -c )~" +
           count,
       {}},
      {"secret masked",
       "yes 'login ok password=hunter22secret tail of the line' | head -c " + count,
       {"hunter22secret"}},
  };
  std::string line;
  for (const std::string& a : via_master) line += "'" + a + "' ";
  const std::string out = (env.dir() / "ssh.out").string();

  bench::Rounds r;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // The client CPU of a capture (the runner's threads), per MB: a figure that the
  // load of a shared machine moves less than the throughput.
  std::vector<double> engine_cpu(std::size(generators)), engine_wakeups(std::size(generators));
  std::vector<const Generator*> chosen;
  for (const Generator& g : generators) {
    if (std::string_view(g.name).starts_with(only_generator)) chosen.push_back(&g);
  }
  for (const Generator* chosen_generator : chosen) {
    const Generator& g = *chosen_generator;
    double& cpu = engine_cpu[pairs.size()];
    double& wakeups = engine_wakeups[pairs.size()];
    auto engine_side = [&io, &env, &conn, &g, &cpu, &wakeups, bytes] {
      std::uint64_t captured = 0;
      const double cpu_before = io.cpu_ms();
      const std::uint64_t wakeups_before = (*conn)->loop_wakeups();
      const auto t = Clock::now();
      io.run([&]() -> asio::awaitable<int> {
        CaptureSpec spec{env.home(), "bench", g.secrets, std::nullopt, 16000, 1ull << 40, nullptr};
        auto res = co_await run_on_channel(*conn, g.command, "", 600s, spec, SudoMode::none(), false);
        if (res.ok() && res->captured) captured = res->captured->first.total_bytes;
        co_return 0;
      }());
      const double ms = ms_since(t);
      cpu = (io.cpu_ms() - cpu_before) / (bytes / 1e6);
      wakeups = static_cast<double>((*conn)->loop_wakeups() - wakeups_before) / (bytes / 1e6);
      if (captured == 0) std::fprintf(stderr, "%s: nothing captured\n", g.name);
      std::filesystem::remove_all(env.home().outputs_dir());
      std::filesystem::create_directories(env.home().outputs_dir());
      return bytes / ms / 1000;  // MB/s
    };
    auto ssh_side = [&line, &out, &g, bytes] {
      const auto t = Clock::now();
      run_program({"sh", "-c", line + "\"$0\" > '" + out + "'", g.command});
      const double ms = ms_since(t);
      std::filesystem::remove(out);
      return bytes / ms / 1000;
    };
    const auto e = r.add(std::string(g.name) + ": engine capture", engine_side);
    r.add(std::string(g.name) + ":   its client CPU (runner threads)", [&cpu] { return cpu; },
          "ms/MB");
    r.add(std::string(g.name) + ":   its connection's wake-ups", [&wakeups] { return wakeups; },
          "per MB");
    const auto s = r.add(std::string(g.name) + ": ssh -S > file", ssh_side);
    pairs.emplace_back(e, s);
  }
  std::printf("capture of %s bytes of output, %d interleaved rounds:\n", count.c_str(), rounds);
  r.run(rounds);
  r.print_sides("MB/s");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    r.print_ratio(std::string(chosen[i]->name) + " engine / ssh (throughput)", pairs[i].first,
                  pairs[i].second);
  }
}

}  // namespace
}  // namespace vorn::test

int main(int argc, char** argv) {
  using namespace vorn;
  using namespace vorn::test;
  const std::string only = argc > 1 ? argv[1] : "";
  const char* rounds_arg = argc > 2 ? argv[2] : nullptr;
  const char* capture_rounds_arg = rounds_arg ? std::strchr(rounds_arg, '/') : nullptr;
  const int rounds = rounds_arg ? std::max(1, std::atoi(rounds_arg)) : 0;
  const int capture_rounds =
      capture_rounds_arg ? std::max(1, std::atoi(capture_rounds_arg + 1)) : rounds;
  const std::uint64_t bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000000ull;
  const std::string only_generator = argc > 4 ? argv[4] : "";
  std::string why;
  auto sshd = TestSshd::start(SshdOptions{}, &why);
  if (!sshd) {
    std::fprintf(stderr, "test sshd did not start: %s\n", why.c_str());
    return 1;
  }
  ExecEnv env;
  const std::string control = (env.dir() / "cm").string();
  std::vector<std::string> master = ssh_base(*sshd, control);
  master.insert(master.begin() + 1, {"-M", "-f", "-N", "-o", "ControlPersist=yes"});
  if (run_program(master).exit_code != 0) {
    std::fprintf(stderr, "ControlMaster did not start\n");
    return 1;
  }
  const std::vector<std::string> via_master = ssh_base(*sshd, control);
  {
    bench::IoRunner io(4);
    if (only == "cpu") {
      bench_exec(io, env, *sshd, via_master, rounds > 0 ? rounds : 200, false);
    } else if (only != "capture") {
      bench_exec(io, env, *sshd, via_master, rounds > 0 ? rounds : 100, true);
    }
    if (only != "exec" && only != "cpu") {
      bench_capture(io, env, *sshd, via_master, capture_rounds > 0 ? capture_rounds : 3, bytes,
                    only_generator);
    }
  }
  std::vector<std::string> stop = via_master;
  stop.insert(stop.begin() + 1, {"-O", "exit"});
  run_program(stop);
  return 0;
}
