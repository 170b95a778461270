#pragma once
// What the host handler tests share: a data home of their own with its local
// context and pool, saved hosts pointing at test servers, a real ssh-agent,
// and an io_context that runs one coroutine to its end.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/ipc/host_record.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "env/test_workers.hpp"
#include "harness/test_sshd.hpp"
#include "os/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

class HostEnv {
 public:
  HostEnv();
  LocalContext& context() { return *context_; }
  Pool& pool() { return *pool_; }
  const DataHome& home() const { return context_->home; }

  /// A saved host for a test server, logging in as its test user with its key.
  static Host host_for(const TestSshd& sshd, std::string alias);
  /// Adds the host to hosts.toml (the test fails when it cannot).
  void save(const Host& host);
  /// The saved host of that alias, read anew from hosts.toml.
  std::optional<Host> saved(const std::string& alias) const;
  std::string hosts_toml() const { return read_file(home().hosts_path()); }
  std::string known_hosts() const { return read_file(home().known_hosts_path()); }

  /// Runs `task` on the environment's io_context (two threads that live as
  /// long as the environment, like the daemon's workers) and waits for it.
  template <class T>
  T run(asio::awaitable<T> task) {
    return workers_.run(std::move(task));
  }

  ~HostEnv();

 private:
  TempDir dir_;
  // Target resolution must not read the user's own OpenSSH configuration.
  ScopedEnv ssh_config_{"VORN_SSH_CONFIG", (dir_ / "no-ssh-config").c_str()};
  std::shared_ptr<LocalContext> context_;
  std::shared_ptr<Pool> pool_;
  TestWorkers workers_{2};
};

/// How often `needle` occurs in `text` (overlaps counted).
std::size_t count_of(const std::string& text, const std::string& needle);

/// A real ssh-agent in the foreground on a socket of its own, accepting connections
/// once made and stopped with the object; SSH_AUTH_SOCK points at it for the object's life.
class TestAgent {
 public:
  TestAgent();
  /// ssh-add of one private key file.
  bool add(const std::filesystem::path& key) const;
  const std::string& socket() const { return socket_; }

 private:
  TempDir dir_;
  std::string socket_;
  os::ChildProcess child_;
  std::optional<ScopedEnv> env_;
};

}  // namespace vorn::test
