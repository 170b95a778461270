#pragma once
// What the benchmarks that run programs share: a shell command's exit status,
// and OpenSSH's own client on a ControlMaster to a test host, the reference
// that vorn's warm paths are measured against.

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "harness/test_sshd.hpp"

namespace vorn::bench {

/// The exit status of `cmd` run by /bin/sh; -1 when it did not exit.
inline int run_shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// `ssh -S` to the test host through a master connection kept for its lifetime.
class SshMaster {
 public:
  /// `control`: the socket path of the master (in a folder of the caller's).
  SshMaster(const test::TestSshd& sshd, const std::string& control)
      : opts_("-F /dev/null -i '" + test::TestSshd::client_key().string() +
              "' -o BatchMode=yes -o StrictHostKeyChecking=no "
              "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ControlPath='" + control +
              "' -p " + std::to_string(sshd.port()) + " " + test::TestSshd::login_user() + "@" +
              sshd.address()) {
    up_ = run_shell("ssh -M -f -N -o ControlPersist=yes " + opts_) == 0;
  }
  ~SshMaster() {
    if (up_) run_shell("ssh -O exit " + opts_ + " 2>/dev/null");
  }
  SshMaster(const SshMaster&) = delete;
  SshMaster& operator=(const SshMaster&) = delete;

  bool up() const { return up_; }
  /// The shell command that runs `remote` over the master.
  std::string command(const std::string& remote) const { return "ssh " + opts_ + " " + remote; }

 private:
  std::string opts_;
  bool up_ = false;
};

}  // namespace vorn::bench
