#pragma once
// What the end-to-end tests of the command line share: the built vorn program
// with a fresh home and its autostarted daemon, against a real OpenSSH server
// on loopback that the aliases web1 and web2 of an OpenSSH configuration name.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "env/files_env.hpp"
#include "harness/test_sshd.hpp"
#include "support/endless_sleep.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

/// One run of the program.
struct CliOut {
  std::string out;
  std::string err;
  int code = -1;
};

/// A command refused with `code`, standard error beginning with `err` and
/// nothing on standard output.
struct Refusal {
  std::string args;
  int code = 64;
  std::string err;
};

/// The lowercase hexadecimal SHA-256 of the bytes.
std::string hex_sha256(std::string_view bytes);

class CliE2e : public ::testing::Test {
 protected:
  /// Starts the server (fails in CI, else skips, when it cannot) and writes the
  /// configuration of web1 and web2 into `ssh_config_`.
  void SetUp() override;
  /// Kills what is left of this test's endless sleeps, then stops the home's daemon.
  void TearDown() override;

  /// The shell words that start vorn with this test's environment and home:
  /// no agent, no inherited VORN_* settings, secrets in the file store.
  std::string vorn_command() const;
  /// Runs `vorn ARGS` (shell words) with `input` on standard input; several may run at
  /// once. A run that ends on the client's limit for a daemon start (the daemon still
  /// starting, the request unsent) is run again.
  CliOut run(const std::string& args, const std::string& input = "");
  /// `run` with standard output going to `stdout_path` (such as /dev/full): `out` is empty.
  CliOut run_into(const std::string& args, const std::string& stdout_path);
  /// Runs each command and checks its refusal.
  void expect_refusals(std::span<const Refusal> cases);
  std::filesystem::path home() const { return dir_ / "home"; }
  /// A folder on the test host owned by its login user, made on first use.
  const UserDir& remote();
  /// A path in that folder, and one in this test's local folder.
  std::string r(const std::string& rel) { return remote() / rel; }
  std::string l(const std::string& rel) const { return (dir_ / rel).string(); }
  /// Sends web1's connections to `address`:`port` (a relay before the server, say).
  void route_web1(const std::string& address, std::uint16_t port);
  /// A remote command that runs until something ends it (see EndlessSleeps); those
  /// still running are killed when the test ends.
  std::string endless_sleep() { return sleeps_.next(); }
  static bool host_runs(const std::string& command) { return EndlessSleeps::running(command); }

  TempDir dir_;
  // The test logins' TMUX_TMPDIR: a persistent session's tmux server is this test's
  // own, so its names meet no other test's (or a server an earlier run left).
  TempDir tmux_dir_;
  std::unique_ptr<TestSshd> sshd_;
  std::string ssh_config_;  // VORN_SSH_CONFIG
  std::string extra_env_;   // NAME=VALUE words put before the program
  std::string wrapper_;     // words that run the program (setpriv ... to run it as another user)

 private:
  void write_ssh_config(const std::string& web1_address, std::uint16_t web1_port);
  CliOut run_into(const std::string& args, const std::string& stdout_path,
                  const std::string& input);
  CliOut run_once(const std::string& args, const std::string& input,
                  const std::string& stdout_path = "");
  std::unique_ptr<UserDir> remote_;
  std::atomic<int> runs_{0};
  EndlessSleeps sleeps_;
};

}  // namespace vorn::test
