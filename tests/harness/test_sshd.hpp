#pragma once
// A real OpenSSH server (or dropbear) for a test: its own folder, config, host
// keys and authorized key, on a free port of a loopback address, started as a
// child and stopped by pid. Tests log in as `user()` with `key()`: for OpenSSH
// `login_user()` with `client_key()`.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/process_run.hpp"
#include "os/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

enum class SshdBinary {
  kOpenSsh10,  // OpenSSH 10 built by scripts/setup (ML-KEM, sntrup, PAM): the default peer
  kDebian,     // /usr/sbin/sshd (OpenSSH 9.2): a second peer where versions differ
  kDropbear,   // Debian's dropbear (2022.83), logged in to as scripts/setup's dropbear user
};

/// Both OpenSSH peers, for tests that run against each.
inline constexpr SshdBinary kEverySshd[] = {SshdBinary::kOpenSsh10, SshdBinary::kDebian};
/// OpenSSH 10 and dropbear, for the tests of what users meet on either.
inline constexpr SshdBinary kOpenSshAndDropbear[] = {SshdBinary::kOpenSsh10, SshdBinary::kDropbear};
/// "OpenSSH 10", "OpenSSH 9.2" or "dropbear", for test messages.
const char* sshd_name(SshdBinary binary);

struct SshdOptions {
  SshdBinary binary = SshdBinary::kOpenSsh10;
  std::string address = "127.0.0.1";
  /// Host key types, from "ed25519", "ecdsa" (P-256), "ecdsa384", "rsa".
  /// dropbear: the address, the host keys and `keepalive_secs` apply, nothing else.
  std::vector<std::string> host_key_types{"ed25519"};
  int max_sessions = 10;
  std::string log_level = "VERBOSE";      // DEBUG shows direct-tcpip originators
  std::vector<std::string> extra_config;  // further sshd_config lines, as written
  bool use_pam = false;
  bool sftp_subsystem = true;  // false: the server offers no "sftp" subsystem
  bool authorized_keys_file = true;  // false: keys only through AuthorizedKeysCommand //
                                     // keyboard-interactive needs PAM on Linux
  int keepalive_secs = 0;            // dropbear's -K: its own keepalives (0: none)
};

/// The dropbear peer's login user, with a password (see support/test_users.hpp,
/// "dropbear-user-password") and a key of its own, both made by scripts/setup.
inline constexpr const char* kDropbearUser = "vorndrop";

class TestSshd {
 public:
  /// Starts a server and waits until it accepts connections; null with `why`
  /// filled when it cannot start.
  static std::unique_ptr<TestSshd> start(const SshdOptions& options, std::string* why);
  ~TestSshd();  // stops the server

  const std::string& address() const { return options_.address; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  /// "vorntest" when the tests run as root (sshd refuses some requests for
  /// root logins), else the current user.
  static std::string login_user();
  /// The authorized private key (shared by every server of the process).
  static std::filesystem::path client_key();
  /// A second key that no server authorizes.
  static std::filesystem::path unauthorized_key();
  /// Whom tests log in as here: login_user(), or kDropbearUser on dropbear.
  std::string user() const;
  /// The private key that logs in as user(): client_key(), or the dropbear user's.
  std::filesystem::path key() const;
  SshdBinary binary() const { return options_.binary; }
  /// The public key text ("type base64") of one of the server's host keys.
  std::string host_public_key(const std::string& type = "ed25519") const;
  /// The known_hosts name of this server: "[addr]:port" (or addr for port 22).
  std::string known_hosts_name() const;
  /// A known_hosts line for one of its host keys.
  std::string known_hosts_line(const std::string& type = "ed25519") const;
  /// What the server logged so far.
  std::string log() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

  /// Stops the server now (connections it serves are cut).
  void stop();
  /// Kills (SIGKILL) every process below the listener: the server processes of the
  /// connections open now, and what they run. The listener goes on accepting, so a
  /// client sees its connection die in mid-flight and can connect again. Returns how
  /// many processes were killed.
  int kill_sessions();
  /// Sends `signal` to the same processes as kill_sessions: SIGSTOP holds every open
  /// connection's transfers where they are (the client sees a silent server, not a
  /// closed one) until SIGCONT. Returns how many processes were signalled.
  int signal_sessions(int signal);

 private:
  explicit TestSshd(SshdOptions o) : options_(std::move(o)) {}
  bool launch(std::string* why);
  bool launch_dropbear(std::string* why);
  bool wait_listening(const std::string& name, std::string* why);
  SshdOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  os::ChildProcess child_;
};

/// Starts a server for a test: the test fails when it cannot start and CI is
/// set, and is skipped otherwise.
#define VORN_START_SSHD(var, options)                                              \
  std::string var##_why;                                                           \
  auto var = ::vorn::test::TestSshd::start((options), &var##_why);                 \
  if (!var) {                                                                      \
    if (::vorn::test::in_ci()) FAIL() << "test sshd did not start: " << var##_why; \
    GTEST_SKIP() << "test sshd did not start: " << var##_why;                      \
  }

}  // namespace vorn::test
