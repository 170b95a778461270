#pragma once
// What the benchmarks that run programs share: shell commands and their output,
// a process's memory figures, the test host's start and an ssh_config entry for
// it, and OpenSSH's own client on a ControlMaster to a test host, the reference
// that vorn's warm paths are measured against.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include "harness/test_sshd.hpp"
#include "rounds.hpp"

namespace vorn::bench {

/// Ends the benchmark with `what` on stderr.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

/// The exit status of `cmd` run by /bin/sh; -1 when it did not exit.
inline int run_shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// What `cmd` run by /bin/sh wrote to its standard output.
inline std::string shell_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

/// `s` as one word for /bin/sh.
inline std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// The mean time in ms of `runs` runs of `cmd`; a failed run is reported on stderr.
inline double ms_per_shell_run(const std::string& cmd, int runs) {
  const auto t = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (run_shell(cmd) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  }
  return ms_since(t) / runs;
}

/// Prints the size of each program in `paths` that exists (an empty path is skipped).
inline void print_program_sizes(std::initializer_list<std::string> paths) {
  for (const std::string& path : paths) {
    std::error_code ec;
    const auto size = path.empty() ? 0 : std::filesystem::file_size(path, ec);
    if (!path.empty() && !ec) {
      std::printf("%s: %.1f MiB\n", path.c_str(), static_cast<double>(size) / (1 << 20));
    }
  }
}

/// A field of a process's smaps_rollup ("Rss", "Pss") in KiB; -1 when absent.
inline long smaps_kib(long pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

/// The test sshd on loopback, or null after saying on stderr why it did not start.
inline std::unique_ptr<test::TestSshd> start_test_sshd(const test::SshdOptions& options = {}) {
  std::string why;
  auto sshd = test::TestSshd::start(options, &why);
  if (!sshd) std::fprintf(stderr, "test sshd did not start: %s\n", why.c_str());
  return sshd;
}

/// Writes an ssh_config at `path` whose Host `alias` is the test host with its
/// login user (or `user`) and client key.
inline void write_ssh_config(const std::filesystem::path& path, const std::string& alias,
                             const test::TestSshd& sshd,
                             const std::string& user = test::TestSshd::login_user()) {
  std::ofstream cfg(path);
  cfg << "Host " << alias << "\n  HostName " << sshd.address() << "\n  Port " << sshd.port()
      << "\n  User " << user << "\n  IdentityFile " << test::TestSshd::client_key().string()
      << "\n";
}

/// `ssh -S` to the test host through a master connection kept for its lifetime.
class SshMaster {
 public:
  /// `control`: the socket path of the master (in a folder of the caller's); `user`:
  /// whom it logs in as.
  SshMaster(const test::TestSshd& sshd, const std::string& control,
            const std::string& user = test::TestSshd::login_user())
      : opts_("-F /dev/null -i " + q(test::TestSshd::client_key().string()) +
              " -o BatchMode=yes -o StrictHostKeyChecking=no "
              "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ControlPath=" +
              q(control) + " -p " + std::to_string(sshd.port()) + " " + user + "@" +
              sshd.address()) {
    up_ = run_shell("ssh -M -f -N -o ControlPersist=yes " + opts_) == 0;
  }
  ~SshMaster() {
    if (up_) run_shell(control("exit") + " 2>/dev/null");
  }
  SshMaster(const SshMaster&) = delete;
  SshMaster& operator=(const SshMaster&) = delete;

  bool up() const { return up_; }
  /// The shell command that runs `remote` over the master.
  std::string command(const std::string& remote) const { return "ssh " + opts_ + " " + remote; }
  /// The shell command that asks the master for `op` ("check", "exit").
  std::string control(const std::string& op) const { return "ssh -O " + op + " " + opts_; }
  /// The master's process id, from `ssh -O check`; 0 when it does not answer.
  long pid() const {
    const std::string check = shell_output(control("check") + " 2>&1");
    const auto at = check.find("pid=");
    return at == std::string::npos ? 0 : std::stol(check.substr(at + 4));
  }

 private:
  std::string opts_;
  bool up_ = false;
};

}  // namespace vorn::bench
