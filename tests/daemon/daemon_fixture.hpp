#pragma once
// Daemons for tests: the built vorn started by the client library in a temporary home,
// sockets under a base folder of the test's own, daemons stopped by pid at the end.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_request.hpp"
#include "core/home.hpp"
#include "core/ipc/request.hpp"
#include "os/child_process.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

inline const std::string kVornExe = VORN_TEST_EXE;
inline const std::string kOtherStampExe = VORN_TEST_OTHER_STAMP_EXE;
inline const std::string kOtherProtocolExe = VORN_TEST_OTHER_PROTOCOL_EXE;
inline const std::string kClientExe = VORN_TEST_CLIENT_EXE;

/// A request without params (ping, shutdown, daemon_status, ...) by its name.
Request unit_request(std::string_view method);

/// The pid in run/daemon.pid; 0 when missing.
pid_t daemon_pid(const DataHome& home);
/// Whether the process exists (a zombie counts as gone).
bool process_alive(pid_t pid);
/// SIGKILL, then waits until the process is gone.
void kill_and_wait(pid_t pid);
/// Waits (polling) until the process is gone.
void wait_gone(pid_t pid);
/// The events of the home's event log with this name, oldest first.
std::vector<json::Value> events_named(const DataHome& home, std::string_view name);

/// Runs the client library in a client process of its own, a fresh program whose
/// events land in the home's event log (client_daemon_start, client_daemon_upgrade):
/// the outcome of `method` as "ok PID VERSION" or "error CODE: message | hint".
/// `leak_fd`: the client holds a pipe without close-on-exec while it starts a daemon.
std::string in_client_process(const DataHome& home, std::string_view method = "ping",
                              bool leak_fd = false);
/// A client process as in_client_process, held before its request. Once held() has
/// returned true its writes are tied to its home as vorn's are (anchor_home), and it
/// sends nothing until release().
class HeldClient {
 public:
  /// `exe` as daemon_client's EXE; `wrapper`: words that run the client (setpriv ..., to
  /// run it as another user).
  HeldClient(const DataHome& home, std::string_view method, const std::string& exe = kVornExe,
             std::vector<std::string> wrapper = {});
  /// Waits until the client is held; false when it ended instead.
  bool held();
  /// Lets the request go; its outcome as in_client_process gives it.
  std::string release();

 private:
  os::ChildProcess child_;
  os::UniqueFd go_;   // the client's stdin: its end lets the request go
  os::UniqueFd out_;  // "held\n", then the outcome
};

/// `n` client processes that start at one signal, each sending `threads` requests at
/// once; each text is its requests' outcomes joined by "|".
std::vector<std::string> client_processes_together(const DataHome& home, int n, int threads,
                                                   std::string_view method);
/// "ok" or "error CODE: message | hint".
std::string outcome_text(const Result<json::Value>& r);

/// Starts `exe` as the home's daemon directly (no copy) and waits for its token.
pid_t start_daemon_from(const std::string& exe, const DataHome& home);

class DaemonTest : public ::testing::Test {
 protected:
  /// Gives the test program the build identity of the built vorn, so that its
  /// requests are of the daemon's own build.
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  /// A fresh home under the test's folder.
  DataHome make_home(const std::string& name);
  ClientContext context(const DataHome& home, const std::string& exe = kVornExe) {
    return ClientContext{home, false, exe};
  }
  Result<json::Value> request(ClientContext& ctx, std::string_view method) {
    return run_async(client_request(ctx, unit_request(method)));
  }
  /// Remembers a home whose daemon TearDown kills.
  void track(const DataHome& home) { homes_.push_back(home); }

  TempDir dir_;
  DataHome home_;

 private:
  std::vector<DataHome> homes_;
};

}  // namespace vorn::test
