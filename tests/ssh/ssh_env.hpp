#pragma once
// What the SSH tests share: a data home with its local context, hosts made
// for test servers, and an io_context that runs one coroutine to its end.

#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/ipc/host_record.hpp"
#include "engine/ssh/local_context.hpp"
#include "harness/test_sshd.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
/// Errors print as code, message and hint in failed expectations.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << error_code_name(e.code) << " \"" << e.message << "\" hint="
      << (e.hint ? "\"" + *e.hint + "\"" : std::string("none"));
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

  /// A host that logs in to `sshd` with the test client key.
  static Host host_for(const TestSshd& sshd, const std::string& alias = "t1");
  /// Writes `hosts` as the home's hosts.toml.
  void save_hosts(const std::vector<Host>& hosts);

  /// Runs `task` on `threads` threads until it and everything it started end.
  template <class T>
  T run(asio::awaitable<T> task, int threads = 2) {
    std::optional<T> out;
    asio::io_context io;
    auto wrapper = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    asio::co_spawn(io, wrapper, asio::detached);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return std::move(*out);
  }

 private:
  TempDir dir_;
  std::shared_ptr<LocalContext> context_;
};

}  // namespace vorn::test
