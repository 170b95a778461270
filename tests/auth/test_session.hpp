#pragma once
// A libssh client session to a test server, handshake done and non-blocking,
// driven by an io_context of its own: what the connection gives the
// authentication steps, for testing them on their own.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine/auth/auth_session.hpp"

namespace vorn::test {

class TestSession {
 public:
  /// Connects and completes the handshake; null with `why` on failure.
  static std::unique_ptr<TestSession> connect(const std::string& address, std::uint16_t port,
                                              const std::string& user, std::string* why);
  ~TestSession();
  TestSession(const TestSession&) = delete;
  TestSession& operator=(const TestSession&) = delete;

  AuthSession& auth() { return auth_; }
  ssh_session session() { return auth_.session; }

  /// Runs one coroutine to its end on the session's io_context.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        asio::detached);
    io_.restart();
    io_.run();
    return std::move(*out);
  }

 private:
  TestSession() = default;
  asio::awaitable<Result<void>> wait();
  asio::io_context io_;
  AuthSession auth_;
  int fd_ = -1;  // a dup of the session's socket, watched by asio
};

}  // namespace vorn::test
