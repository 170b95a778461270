#pragma once
// An engine over a temporary home for the tests that drive requests through it: its
// own settings and file secret store, an io_context with four workers, and requests
// sent through Engine::handle either waited for or left running.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/ipc/config_record.hpp"
#include "core/ipc/host_record.hpp"
#include "core/ipc/request.hpp"
#include "engine/engine.hpp"
#include "harness/test_sshd.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

using Answer = Result<json::Value>;

/// Whether a file exists now.
bool file_exists(const std::filesystem::path& p);

class EngineEnv {
 public:
  /// `tune` adjusts the settings before the engine is built.
  explicit EngineEnv(const std::function<void(Config&)>& tune = {}, bool daemon = true);
  ~EngineEnv();

  const DataHome& home() const;
  Engine& engine() { return *engine_; }
  const std::shared_ptr<Engine>& engine_ptr() { return engine_; }
  asio::io_context& io() { return io_; }

  /// Sends a request through the gate and waits for its answer.
  Answer call(Request request, ClientInfo client = {});
  /// Sends a request through the gate and leaves it running.
  std::future<Answer> spawn(Request request, ClientInfo client = {});

  /// Stores a secret in the home's store.
  void set_secret(const std::string& name, const std::string& value);
  /// Saves these hosts as the whole inventory.
  void save_hosts(const std::vector<Host>& hosts);
  /// The audit lines written so far.
  std::vector<std::string> audit_lines() const;

  /// A folder every test login may write to (flag files shared with remote commands).
  const std::filesystem::path& shared_dir() const { return shared_; }

 private:
  void end_forwards();
  void end_connections();

  TempDir dir_;
  std::filesystem::path shared_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Engine> engine_;
};

// A command on a test host that says it started and runs until the test lets it go
// (the hosts are this machine, so flag files are shared).
class Blocker {
 public:
  Blocker(const EngineEnv& env, std::string name)
      : started_(env.shared_dir() / ("started-" + name)), go_(env.shared_dir() / ("go-" + name)) {}
  std::string command() const;
  Request exec(const std::string& host) const;
  bool started() const { return file_exists(started_); }
  void release() const { write_file(go_, ""); }

 private:
  std::filesystem::path started_;
  std::filesystem::path go_;
};

/// An exec request's params: the selector and the command, nothing else.
ExecParams exec_on(const std::string& hosts, const std::string& command);
/// The keys of a JSON object in their order.
std::vector<std::string> keys_of(const json::Value& v);
/// The value of `key` in a JSON object, or a null value when there is none.
const json::Value& field(const json::Value& v, std::string_view key);
/// That value as text: a string as it is, anything else in its compact JSON form.
std::string text(const json::Value& v, std::string_view key);

/// A saved host of a test server, logging in as its test user with its key.
Host host_of(const std::string& alias, const TestSshd& sshd);
/// The same, logging in as `user`.
Host host_of(const std::string& alias, const TestSshd& sshd, const std::string& user);

/// A request of the method at `index` with default params.
Request default_request(std::size_t index);

}  // namespace vorn::test
