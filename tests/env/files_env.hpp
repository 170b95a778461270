#pragma once
// What the file and job tests share: a folder on the test host (this machine) owned by
// the login user, and direct looks at what the scripts left there.

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include "env/exec_env.hpp"
#include "harness/test_sshd.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

/// A fresh folder under /tmp owned by `user`, removed with its content at the end.
class UserDir {
 public:
  explicit UserDir(const std::string& user);
  ~UserDir();
  UserDir(const UserDir&) = delete;
  UserDir& operator=(const UserDir&) = delete;
  const std::string& str() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  /// Writes a file as the user would own it.
  void put(const std::string& name, const std::string& content, mode_t mode = 0644) const;
  /// Hands `path` and everything below it (links themselves, not their targets) to the user.
  void give(const std::string& path) const;
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

/// A folder of links to every program of /usr/bin but the four hash tools the file
/// and copy scripts look for, as the PATH of a host that has none of them.
class ToolsWithoutHash {
 public:
  /// `hidden`: the tools left out (every SHA-256 tool unless told).
  explicit ToolsWithoutHash(std::set<std::string> hidden = {"sha256sum", "shasum", "sha256", "openssl"});
  const std::string& path() const { return path_; }
  /// A test server whose sessions get this folder as their PATH.
  SshdOptions sshd_options() const;

 private:
  TempDir dir_;
  std::string path_;
};

std::string home_of(const std::string& user);
/// The value, or a test failure with the error's message and a default value.
template <class T>
T value_or_fail(Result<T> r) {
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return r.ok() ? std::move(r).value() : T{};
}
/// Runs `body` on `env` with a new connection as `user` to `sshd`, until it and
/// everything it started end. A login that fails fails the test, and `body` does
/// not run. `body`: asio::awaitable<void>(PooledConn).
template <class Body>
void run_as(ExecEnv& env, const TestSshd& sshd, const std::string& user, Body body) {
  env.run([&]() -> asio::awaitable<int> {
    auto connecting = env.connect(sshd, user);
    auto conn = co_await std::move(connecting);
    if (!conn.ok()) {
      ADD_FAILURE() << "login as " << user << ": " << conn.error().message;
      co_return 0;
    }
    auto running = body(*conn);
    co_await std::move(running);
    co_return 0;
  }());
}

/// File mode bits (07777) of `path`, or -1.
int mode_of(const std::string& path);
uid_t owner_of(const std::string& path);
/// Names in `dir` that contain `part`.
std::vector<std::string> names_with(const std::string& dir, const std::string& part);

}  // namespace vorn::test
