// Remote execution against OpenSSH on one loopback test host, in one run:
//   1. a warm exec of `true`: run_remote_command on a kept connection against
//      `ssh -S` on a ControlMaster (and `ssh -S` sending vorn's wrapped text, which
//      separates the remote wrapper's cost from the engine's);
//   2. capture of 1 GB of output (plain, ANSI-heavy, with a secret to mask) against
//      `ssh -S host <same generator> > file`.
// Prints medians and ratios; nothing is asserted.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/exec.hpp"
#include "engine/ssh/connection.hpp"
#include "exec/exec_env.hpp"
#include "harness/process_run.hpp"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExecRuns = 300;
constexpr int kWarmup = 20;
constexpr std::uint64_t kCaptureBytes = 1000000000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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

}  // namespace
}  // namespace vorn::test

int main(int argc, char** argv) {
  using namespace vorn;
  using namespace vorn::test;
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

  // Either part alone: `exec_bench exec` or `exec_bench capture`.
  const std::string only = argc > 1 ? argv[1] : "";
  // 1. Warm exec of `true`.
  std::vector<double> engine_ms, raw_ms, ssh_ms, ssh_wrapped_ms;
  if (only != "capture") {
    const std::string wrapped_true = wrap_eval_command(wrap_pty_command("true", false));
    env.run(
        [&]() -> asio::awaitable<int> {
          auto conn = co_await env.connect(*sshd, TestSshd::login_user());
          if (!conn.ok()) {
            std::fprintf(stderr, "connect: %s\n", conn.error().message.c_str());
            co_return 1;
          }
          for (int i = 0; i < kWarmup + kExecRuns; ++i) {
            const auto t = Clock::now();
            auto r = co_await run_remote_command(*conn, "true", "", 30s);
            if (!r.ok() || r->exit_status != 0u) std::fprintf(stderr, "exec failed\n");
            if (i >= kWarmup) engine_ms.push_back(ms_since(t));
          }
          // The transport alone: a bare channel running `true`, no wrappers, no loop.
          for (int i = 0; i < kWarmup + kExecRuns; ++i) {
            const auto t = Clock::now();
            auto ch = co_await (*conn)->open_channel();
            if (ch.ok() && (co_await ch->request_exec("true")).ok()) {
              (void)co_await ch->send_eof();
              (void)co_await ch->wait_exit();
            } else {
              std::fprintf(stderr, "bare channel failed\n");
            }
            if (i >= kWarmup) raw_ms.push_back(ms_since(t));
          }
          co_return 0;
        }(),
        4);
    for (int i = 0; i < kWarmup + kExecRuns; ++i) {
      const double plain = time_ssh(via_master, "true");
      const double wrapped = time_ssh(via_master, wrapped_true);
      if (i >= kWarmup) {
        ssh_ms.push_back(plain);
        ssh_wrapped_ms.push_back(wrapped);
      }
    }
    std::printf("warm exec of true, median of %d runs:\n", kExecRuns);
    std::printf("  run_remote_command (kept connection)     %7.3f ms\n", median(engine_ms));
    std::printf("  bare channel, no wrappers (same conn.)   %7.3f ms\n", median(raw_ms));
    std::printf("  ssh -S ControlMaster true                %7.3f ms\n", median(ssh_ms));
    std::printf("  ssh -S ControlMaster <vorn's wrapped>    %7.3f ms\n", median(ssh_wrapped_ms));
    std::printf("  ratio engine / ssh -S                    %7.3f\n",
                median(engine_ms) / median(ssh_ms));
  }

  // 2. Capture throughput.
  const std::string bytes = std::to_string(kCaptureBytes);
  const Generator generators[] = {
      {"plain",
       "yes 'plain output line with some words and numbers 0123456789' | head -c " + bytes,
       {}},
      {"ansi-heavy",
       R"~(yes "$(printf '\033[1;31mERROR\033[0m \033[32mok\033[0m \033[4mlink\033[0m x\033[2K\r')" | head -c )~" +
           bytes,
       {}},
      {"secret masked",
       "yes 'login ok password=hunter22secret tail of the line' | head -c " + bytes,
       {"hunter22secret"}},
  };
  std::printf("capture of %s bytes of output:\n", bytes.c_str());
  for (const Generator& g : generators) {
    if (only == "exec") break;
    double engine = 0;
    std::uint64_t captured = 0;
    env.run(
        [&]() -> asio::awaitable<int> {
          auto conn = co_await env.connect(*sshd, TestSshd::login_user());
          if (!conn.ok()) co_return 1;
          CaptureSpec spec{env.home(), "bench",    g.secrets, std::nullopt,
                           16000,      1ull << 40, nullptr};
          const auto t = Clock::now();
          auto r =
              co_await run_on_channel(*conn, g.command, "", 600s, spec, SudoMode::none(), false);
          engine = ms_since(t);
          if (r.ok() && r->captured) captured = r->captured->first.total_bytes;
          co_return 0;
        }(),
        4);
    std::filesystem::remove_all(env.home().outputs_dir());
    std::filesystem::create_directories(env.home().outputs_dir());

    std::vector<std::string> argv = via_master;
    std::string line;
    for (const std::string& a : argv) line += "'" + a + "' ";
    const std::string out = (env.dir() / "ssh.out").string();
    const auto t = Clock::now();
    run_program({"sh", "-c", line + "\"$0\" > '" + out + "'", g.command});
    const double ssh = ms_since(t);
    std::filesystem::remove(out);

    std::printf("  %-14s engine %7.1f MB/s (%llu clean bytes kept)  ssh %7.1f MB/s  ratio %5.2f\n",
                g.name, kCaptureBytes / engine / 1000, static_cast<unsigned long long>(captured),
                kCaptureBytes / ssh / 1000, ssh / engine);
  }

  std::vector<std::string> stop = via_master;
  stop.insert(stop.begin() + 1, {"-O", "exit"});
  run_program(stop);
  return 0;
}
