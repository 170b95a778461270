#pragma once
// What the tests that connect to test servers directly share: a data home with its
// local context, test servers whose login users have the shells and sudo rights
// scripts/setup gave them, connections to them, and an io_context that runs one
// coroutine to its end.

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/ssh/connection.hpp"
#include "engine/ssh/local_context.hpp"
#include "harness/test_sshd.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

/// The users scripts/setup made for these tests.
inline constexpr const char* kSudoUser = "vornsudo";        // sudo with its password
inline constexpr const char* kNoPasswordUser = "vornnopw";  // sudo without one
inline constexpr const char* kNoSudoUser = "vorntest";      // not in sudoers; bash

/// The sudo password of kSudoUser (root-readable file written by scripts/setup).
std::string sudo_password();

/// Servers whose `sh` on PATH is bash rather than dash.
SshdOptions bash_as_sh_options();

class ExecEnv {
 public:
  ExecEnv();
  const DataHome& home() const { return context_->home; }
  const TempDir& dir() const { return dir_; }

  /// A new authenticated connection as `user` to `address:port`, with `key`
  /// (the harness's client key when not given).
  asio::awaitable<Result<PooledConn>> connect(std::string address, std::uint16_t port,
                                              std::string user,
                                              std::optional<std::string> key = std::nullopt);
  /// The same to a test server, with the key that logs in there.
  asio::awaitable<Result<PooledConn>> connect(const TestSshd& sshd, std::string user) {
    return connect(sshd.address(), sshd.port(), std::move(user), sshd.key().string());
  }

  /// Runs `task` on `threads` threads until it and everything it started end.
  template <class T>
  T run(asio::awaitable<T> task, int threads = 2) {
    return run_async(std::move(task), threads);
  }

 private:
  TempDir dir_;
  std::shared_ptr<LocalContext> context_;
};

/// Tests that log in as several users need sshd running as root: they fail in CI
/// and are skipped elsewhere when the tests do not run as root.
#define VORN_REQUIRE_ROOT()                                                                \
  if (::geteuid() != 0) {                                                                  \
    if (::vorn::test::in_ci()) FAIL() << "these tests log in as other users: run as root"; \
    GTEST_SKIP() << "these tests log in as other users: run as root";                      \
  }

}  // namespace vorn::test
