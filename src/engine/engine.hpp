#pragma once
// The one object that serves requests. It owns what outlives a request (the local
// context, the connection pool, exec admission, the recoverable operations) and the
// gate every request passes: requests share it, a shutdown takes it whole, so a
// shutdown waits for the requests in flight and the requests behind it wait for the
// shutdown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/notifier.hpp"
#include "core/ipc/host_record.hpp"
#include "core/ipc/request.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "engine/exec/limits.hpp"
#include "engine/operations/operation_registry.hpp"

namespace vorn {

struct LocalContext;
class ForwardTable;
class Pool;
class ShellSession;
class ShellSessionTable;

/// Who sent a request; kept in its audit record.
struct ClientInfo {
  std::optional<std::uint32_t> client_pid;
  std::optional<std::string> client_cwd;
  /// Raised when the client hangs up before its answer (a person's Ctrl-C, a killed
  /// client); none when nobody watches.
  std::shared_ptr<OperationLive> gone{};
};

/// Permits of the gate: far more than requests ever run at once; a shutdown takes all.
inline constexpr std::size_t kGatePermits = 536'870'911;
/// How long a shutdown waits for the requests in flight before it goes on beside them.
inline constexpr std::chrono::seconds kShutdownGrace{10};

/// Whether this build has the arm of a method (its index in kRequestMethodNames).
bool method_is_served(std::size_t method);

/// BUSY "daemon is stopping; request was not dispatched": a stopping daemon's answer
/// to a request it did not run, which the client may send again to the next daemon.
Error daemon_stopping_error();
bool is_daemon_stopping_error(const Error& e);

class Engine : public OperationExecutor, public std::enable_shared_from_this<Engine> {
 public:
  /// Builds the engine over an opened context; `daemon` is false for the in-process
  /// engine of --no-daemon. Operation tasks are spawned on `ex`. No I/O, no failure.
  static std::shared_ptr<Engine> create(LocalContext context, bool daemon,
                                        asio::any_io_executor ex);

  /// The entry of every request: through the gate, counted in flight, recorded and
  /// dispatched. After a successful shutdown every request but `shutdown` is refused
  /// with BUSY "daemon is stopping; request was not dispatched", unrecorded.
  static asio::awaitable<Result<json::Value>> handle(std::shared_ptr<Engine> engine,
                                                     Request request, ClientInfo client);
  /// Records the request (event and audit line) around its dispatch; no gate. The
  /// daemon's idle exit calls it with `shutdown` while it holds the gate whole.
  static asio::awaitable<Result<json::Value>> handle_audited(std::shared_ptr<Engine> engine,
                                                             Request request, ClientInfo client);
  /// The method's arm; see dispatch.cpp for the table of what this build serves.
  /// `client_gone` stops a foreground exec as `operation cancel` stops an operation.
  static asio::awaitable<Result<json::Value>> dispatch(
      std::shared_ptr<Engine> engine, Request request,
      std::shared_ptr<OperationLive> client_gone = nullptr);

  /// The whole gate now, or none when anyone holds or waits for part of it (the
  /// daemon's idle exit; it gives up until its next tick).
  std::optional<SemaphorePermit> try_lock_gate_exclusive() {
    return gate_.try_acquire(kGatePermits);
  }
  /// A shutdown from now on is not refused for the active operations (a signal's stop:
  /// they run on without the daemon).
  void leave_operations_at_shutdown() { leave_operations_.store(true); }
  bool leaves_operations_at_shutdown() const { return leave_operations_.load(); }
  /// Marks the engine stopping for good (the idle exit, after its shutdown succeeded).
  void set_stopping() { stopping_.exchange(true); }
  bool stopping() const { return stopping_.load(); }
  /// The stopping daemon is about to cancel the requests still running: from now on a
  /// request that fails answers that the daemon stopped before it finished, and what
  /// became of it, instead of the error its cancellation left.
  void cut_off_requests() { cut_off_.store(true); }
  bool cutting_off() const { return cut_off_.load(); }
  /// A stop that leaves operations running: the ones whose commands have not gone out
  /// never will, and are recorded so (before the requests are cut off, which frees
  /// their turn).
  asio::awaitable<void> close_unsent_operations();
  /// Requests past the gate and not finished (never counting `shutdown`).
  std::uint64_t in_flight() const { return in_flight_.load(); }
  /// Requests and shutdowns queued at the gate.
  std::size_t gate_waiting() const { return gate_.waiting(); }
  bool daemon() const { return daemon_; }
  /// Fires once a shutdown has been carried out; the daemon's accept loop waits on it.
  Notifier& shutdown_notify() { return shutdown_notify_; }

  /// The shutdown's wait for the requests in flight (tests shorten it).
  void set_shutdown_grace(std::chrono::nanoseconds grace) { shutdown_grace_ = grace; }
  /// Ends the wait of a shutdown for the requests in flight now, and of every later one
  /// (the daemon's home is gone). On a thread of the engine's executor.
  void cut_shutdown_grace() { grace_cut_.notify(); }
  /// Where notes on the engine's own life go (a shutdown that went on beside requests
  /// still in flight): the daemon's log, which is the daemon's to write. Unset, they are
  /// dropped. Set before the first request.
  void set_daemon_log(std::function<void(std::string_view)> log) { daemon_log_ = std::move(log); }
  const std::function<void(std::string_view)>& daemon_log() const { return daemon_log_; }
  /// For tests that hold a new session's order: awaited once its shell is open, before
  /// the first line is typed into it.
  using SessionHook = std::function<asio::awaitable<void>(ShellSession&)>;
  void set_before_first_line(SessionHook hook) { before_first_line_ = std::move(hook); }
  const SessionHook& before_first_line() const { return before_first_line_; }

  const std::shared_ptr<LocalContext>& ctx() const { return ctx_; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }
  ExecLimiter& limiter() { return limiter_; }
  const std::shared_ptr<OperationRegistry>& operations() const { return operations_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  /// Interactive sessions: the table, and the live ones (neither closed nor detached).
  ShellSessionTable& sessions() const { return *sessions_; }
  std::size_t live_session_count() const;
  /// The live session of an id or name, reattaching a persistent one that is gone or
  /// known only from `persistent.json` (one reattachment at a time).
  asio::awaitable<Result<std::shared_ptr<ShellSession>>> session_for(std::string key);
  /// The housekeeping pass: detaches sessions idle longer than `idle` and forgets ended
  /// ones whose last output is older than 600 s.
  asio::awaitable<void> sweep_sessions(std::chrono::seconds idle);
  /// Writes again what the engine holds unwritten: operation records whose files lack
  /// them. The number still not written; with `last` (the daemon stops) what still fails
  /// is given up, each said with what is lost.
  std::size_t write_unsaved_records(bool last = false);
  /// Held port forwards (only the daemon's engine holds any).
  std::size_t forward_count() const;
  const std::shared_ptr<ForwardTable>& forwards() const { return forwards_; }
  /// Where the engine's long-lived tasks (forwards, operations) run.
  const asio::any_io_executor& executor() const { return executor_; }

  /// One result per selected host, in selection order; with one host selected its
  /// error fails the whole. `operation`: the recoverable operation's shared state.
  asio::awaitable<Result<std::vector<ExecResult>>> exec_hosts(
      ExecParams params, std::shared_ptr<OperationLive> operation);
  /// The command on one host: admission, connection, run, finished result, the event
  /// `exec`. `params`, `stdin` and `secret_values` must outlive the call.
  asio::awaitable<Result<ExecResult>> exec_host(Host host, const ExecParams& params,
                                                const std::string& stdin,
                                                const std::vector<std::string>& secret_values,
                                                std::shared_ptr<OperationLive> operation);
  /// The operation task's fan-out: exec_hosts.
  asio::awaitable<Result<std::vector<ExecResult>>> exec_hosts_for_operation(
      ExecParams params, std::shared_ptr<OperationLive> live) override;

  Engine(LocalContext context, bool daemon, asio::any_io_executor ex);  // use create
  ~Engine() override;

 private:
  std::shared_ptr<LocalContext> ctx_;
  std::shared_ptr<Pool> pool_;
  ExecLimiter limiter_;
  std::shared_ptr<OperationRegistry> operations_;
  std::shared_ptr<ShellSessionTable> sessions_;
  AsyncMutex reattach_lock_;  // one reattachment at a time
  std::shared_ptr<ForwardTable> forwards_;
  asio::any_io_executor executor_;
  const std::chrono::steady_clock::time_point started_;
  Notifier shutdown_notify_;
  Notifier grace_cut_;
  AsyncSemaphore gate_{kGatePermits};  // first come, first served; guards no data
  std::atomic<std::uint64_t> in_flight_{0};
  const bool daemon_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> leave_operations_{false};
  std::atomic<bool> cut_off_{false};
  std::chrono::nanoseconds shutdown_grace_ = kShutdownGrace;
  std::function<void(std::string_view)> daemon_log_;
  SessionHook before_first_line_;
};

}  // namespace vorn
