#pragma once
// What the exec tests share: a data home with its local context, test servers whose
// login users have the shells and sudo rights scripts/setup gave them, connections
// to them, and an io_context that runs one coroutine to its end.

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine/ssh/connection.hpp"
#include "engine/ssh/local_context.hpp"
#include "harness/test_sshd.hpp"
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

  /// A new authenticated connection as `user` to `address:port`.
  asio::awaitable<Result<PooledConn>> connect(std::string address, std::uint16_t port,
                                              std::string user);
  asio::awaitable<Result<PooledConn>> connect(const TestSshd& sshd, std::string user) {
    return connect(sshd.address(), sshd.port(), std::move(user));
  }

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

/// Tests that log in as several users need sshd running as root: they fail in CI
/// and are skipped elsewhere when the tests do not run as root.
#define VORN_REQUIRE_ROOT()                                                                \
  if (::geteuid() != 0) {                                                                  \
    if (::vorn::test::in_ci()) FAIL() << "these tests log in as other users: run as root"; \
    GTEST_SKIP() << "these tests log in as other users: run as root";                      \
  }

}  // namespace vorn::test
