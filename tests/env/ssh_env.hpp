#pragma once
// What the SSH tests share: a data home with its local context, hosts made
// for test servers, and an io_context that runs one coroutine to its end.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "core/ipc/host_record.hpp"
#include "engine/ssh/local_context.hpp"
#include "env/test_workers.hpp"
#include "harness/test_sshd.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
/// Errors print as code, message and hint in failed expectations.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << error_code_name(e.code) << " \"" << e.message
      << "\" hint=" << (e.hint ? "\"" + *e.hint + "\"" : std::string("none"));
}
}  // namespace vorn

namespace vorn::test {

class SshEnv {
 public:
  /// Where the local-proxy probe goes: nothing listens there unless a test
  /// puts a listener on it to play an intercepting proxy.
  static constexpr const char* kProbeAddress = "127.0.0.254";

  /// A fresh data home: default settings (connect limit 5 s), no system
  /// known_hosts, file secrets, the proxy probe at `kProbeAddress`.
  SshEnv();

  LocalContext& context() { return *context_; }
  std::shared_ptr<LocalContext> context_ptr() { return context_; }
  const TempDir& dir() const { return dir_; }
  std::string known_hosts_text() const;

  /// A host that logs in to `sshd` as its test user with its key.
  static Host host_for(const TestSshd& sshd, const std::string& alias = "t1");
  /// Writes `hosts` as the home's hosts.toml.
  void save_hosts(const std::vector<Host>& hosts);

  /// The `connect` and `conn_drop` events written since the last call (the
  /// process's event log is set up once for all tests of this binary).
  static std::vector<std::string> new_events();

  /// Runs `task` on the environment's io_context (4 threads that live as long
  /// as the environment, like the daemon's workers) and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return workers_.run(std::move(task));
  }
  asio::io_context& io() { return workers_.io(); }

 private:
  TempDir dir_;
  std::shared_ptr<LocalContext> context_;
  TestWorkers workers_{4};
};

}  // namespace vorn::test
