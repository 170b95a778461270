#pragma once
// What the daemon process needs of the engine, as a small interface: the run loop,
// the connection handler and housekeeping use only this, so that each can be driven
// by a stand-in in tests and the engine stays free of pipe concerns.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/ipc/config_record.hpp"
#include "core/ipc/request.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

class OperationLive;
class Pool;
struct DataHome;

class DaemonEngine {
 public:
  virtual ~DaemonEngine() = default;

  /// Serves one request through the engine's gate (Engine::handle); `client_gone` is
  /// raised when its client hangs up.
  virtual asio::awaitable<Result<json::Value>> handle(
      Request request, std::optional<std::uint32_t> client_pid,
      std::optional<std::string> client_cwd, std::shared_ptr<OperationLive> client_gone) = 0;
  /// Returns once a shutdown has been carried out, also one carried out before the
  /// call. Fails only when cancelled.
  virtual asio::awaitable<Result<void>> wait_shutdown() = 0;

  /// Sessions neither closed nor detached.
  virtual std::uint64_t live_sessions() = 0;
  virtual std::uint64_t held_forwards() = 0;
  /// Recoverable operations queued or running.
  virtual std::uint64_t active_operations() = 0;
  /// Cancels every active operation as `operation_cancel` does (the remote kill
  /// included); returns once their cancel flags are raised, not when they end.
  virtual asio::awaitable<void> cancel_operations() = 0;
  /// From now on a shutdown goes ahead while operations are active: their commands run
  /// on, and their records stay as a crash leaves them ("running", read back as
  /// "unknown"), but for those never sent (see close_unsent_operations).
  virtual void leave_operations_running() = 0;
  /// A shutdown waiting for the requests in flight stops waiting now, and later ones do
  /// not wait (their home is gone).
  virtual void cut_shutdown_grace() = 0;
  /// Called by the stop just before it cancels the requests still running (their grace
  /// period is over): their answers say that the daemon stopped before they finished.
  virtual void cut_off_requests() = 0;
  /// Then, before the requests are cancelled: operations whose commands have not gone
  /// out (still waiting for their turn) never will, and their records say so.
  virtual asio::awaitable<void> close_unsent_operations() = 0;

  /// Writes again what the daemon holds unwritten (records whose files lack them); the
  /// number still not written, which keeps the daemon from its idle exit.
  virtual std::size_t write_unsaved_records() = 0;

  /// The connection pool housekeeping sweeps; null when there is none.
  virtual Pool* pool() = 0;
  /// A capture still writes this file.
  virtual bool capture_in_use(const std::string& path) = 0;
  /// Closes sessions idle longer than the limit and forgets ended ones; a no-op until
  /// the engine holds sessions.
  virtual asio::awaitable<void> sweep_sessions(std::chrono::seconds idle_limit) = 0;

  /// The idle exit: takes the exclusive side of the request gate only when it is free,
  /// runs `shutdown` through the audited dispatch, sets the stopping flag when that
  /// succeeded and gives the gate back. True when the daemon is now stopping.
  virtual asio::awaitable<bool> try_idle_shutdown() = 0;
};

/// The engine and the settings a daemon starts with.
struct DaemonSetup {
  std::shared_ptr<DaemonEngine> engine;
  Config config;
};

/// Opens the home's local context and builds the daemon's engine on `ex`.
Result<DaemonSetup> make_daemon_engine(const DataHome& home, asio::any_io_executor ex);

}  // namespace vorn
