#include "client/client_request.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "client/client_round_trip.hpp"
#include "client/daemon_spawn.hpp"
#include "client/in_process_engine.hpp"
#include "core/async/async_mutex.hpp"
#include "core/async/blocking_impl.hpp"
#include "core/async/sleep.hpp"
#include "core/event_log.hpp"
#include "core/file_error.hpp"
#include "core/log_tail.hpp"
#include "engine/daemon/connection_handler.hpp"
#include "engine/daemon/pipe.hpp"
#include "engine/engine.hpp"
#include "os/child_process.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

using Kind = RoundTripError::Kind;
using Clock = std::chrono::steady_clock;

constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr int kTokenRetries = 20;
// A daemon stopped with --force gives its requests 10 s before it goes.
constexpr auto kStoppingWait = std::chrono::seconds(15);
// How long an upgrade waits out requests another client is running on the old daemon.
constexpr auto kPassingRequestsWait = std::chrono::seconds(15);
constexpr int kStopRetries = 3;
// Longer than an upgrade takes: an answer, a stop (5 s) and a start (10 s).
constexpr auto kUpgradeLockWait = std::chrono::seconds(60);
// How long a request the daemon turned away unread for capacity is offered again:
// other clients' connections come and go (silent ones within the daemon's 15 s read
// limit), and a command that fails at once would leave the retrying to every caller.
constexpr auto kCapacityWait = std::chrono::seconds(30);
constexpr auto kCapacityPauseMax = std::chrono::milliseconds(500);

Request unit_request(std::size_t method) {
  Request r;
  if (method == 1) r.params = req::Shutdown{};
  if (method == 2) r.params = req::DaemonStatus{};
  return r;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  auto d = Clock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The reason a daemon that exited at start wrote into the log: its last line, found by
// its process id.
std::optional<std::string> start_failure_logged(const DataHome& home, int pid) {
  auto tail = read_file_tail(home.daemon_log_path(), 50);
  if (!tail.ok()) return std::nullopt;
  std::string tag = fmt::format(" [{}] ", pid);
  std::optional<std::string> found;
  std::string_view text = *tail;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (auto at = line.find(tag); at != std::string_view::npos) {
      found = std::string(line.substr(at + tag.size()));
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return found;
}

bool is_invalid_token_error(const Error& e) {
  return e.code == ErrorCode::kDaemon && e.message == "invalid daemon token";
}

// One round trip, sent again while the daemon refuses it unread for capacity, or
// refuses the token: a daemon replaced between the token read and the connect, or
// one whose home was replaced under it, which then stops and leaves its place.
asio::awaitable<Result<json::Value, RoundTripError>> round_trip_patiently(const DataHome& home,
                                                                          const Request& request) {
  const auto give_up = Clock::now() + kCapacityWait;
  Clock::duration pause = std::chrono::milliseconds(20);
  int token_retries = 0;
  for (;;) {
    auto r = co_await ipc_round_trip(home, request, false);
    if (r.ok() || r.error().kind != Kind::kFailed) co_return r;
    const Error& e = r.error().error;
    if (is_invalid_token_error(e) && token_retries < kTokenRetries) {
      ++token_retries;
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!is_daemon_capacity_error(e) || Clock::now() + pause >= give_up) co_return r;
    co_await sleep_for(pause);
    pause = std::min<Clock::duration>(pause * 2, kCapacityPauseMax);
  }
}

enum class Presence { kNone, kListening, kAnswering };

// A daemon answers once its pipe opens and its token reads; between the two it is
// listening (a daemon writes its token just after it starts to listen).
asio::awaitable<Presence> daemon_presence(const DataHome& home) {
  auto conn = co_await open_pipe_client(home);
  if (!conn.ok()) co_return Presence::kNone;
  { auto drop = std::move(conn).value(); }
  co_return read_daemon_token(home).has_value() ? Presence::kAnswering : Presence::kListening;
}

// One upgrade at a time per home: a mutex for the clients of this process and a lock
// file for those of other processes, so that a second client's `shutdown` cannot reach
// the daemon a first one has just started.
class UpgradeLock {
 public:
  static asio::awaitable<Result<UpgradeLock>> take(const DataHome& home) {
    std::shared_ptr<AsyncMutex> mutex = home_mutex(home.root);
    VORN_CO_ASSIGN(MutexGuard guard, co_await mutex->lock());
    std::error_code ec;
    const std::string path = home.run_dir() + "/upgrade.lock";
    os::File file = os::File::open_read_write(path, ec);
    if (ec) co_return file_error("lock", path, ec.value());
    // Polled, not waited for on a pool thread: the holder may be sending a long request.
    // Its upgrade is bounded (the old daemon's answer, its stop, the new one's start), so
    // a holder that keeps it for longer is stuck.
    const auto give_up = Clock::now() + kUpgradeLockWait;
    while (!file.try_lock_exclusive(ec)) {
      if (ec) co_return Error::from_io(ec.value());
      if (Clock::now() >= give_up) {
        const std::optional<os::LockHolder> holder = os::flock_holder(file);
        co_return Error(
            ErrorCode::kBusy,
            fmt::format("another vorn process{} has held {} for {}s while it replaces the daemon "
                        "of another build",
                        holder ? " (" + os::lock_holder_text(*holder) + ")" : std::string(),
                        home.run_dir() + "/upgrade.lock", kUpgradeLockWait.count()),
            "it is stuck: end it, or run the command again once it has finished");
      }
      co_await sleep_for(std::chrono::milliseconds(50));
    }
    co_return UpgradeLock(std::move(mutex), std::move(guard), std::move(file));
  }

 private:
  UpgradeLock(std::shared_ptr<AsyncMutex> m, MutexGuard g, os::File f)
      : mutex_(std::move(m)), guard_(std::move(g)), file_(std::move(f)) {}

  static std::shared_ptr<AsyncMutex> home_mutex(const std::string& root) {
    static std::mutex table_mutex;  // held for one lookup
    static std::map<std::string, std::shared_ptr<AsyncMutex>> table;
    std::lock_guard lock(table_mutex);
    auto& slot = table[root];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    return slot;
  }

  std::shared_ptr<AsyncMutex> mutex_;  // declared before the guard: outlives it
  MutexGuard guard_;
  os::File file_;  // the flock goes with the descriptor
};

std::uint64_t count_of(const json::Value& status, std::string_view key, bool array) {
  const json::Value* v = status.find(key);
  if (v == nullptr) return 0;
  if (array) return v->is_array() ? v->as_array().size() : 0;
  return v->is_u64() ? v->as_u64() : 0;
}

// The upgrade of an idle daemon of another build, under the upgrade lock. True means:
// a daemon of this build may now be asked again; false: the old daemon was running
// requests of other clients only, which end by themselves, so the request is asked
// again (a busy daemon serves it, an idle one is upgraded). Sessions, forwards and
// operations refuse the upgrade.
asio::awaitable<Result<bool>> replace_other_build(ClientContext& ctx,
                                                  bool wait_for_requests) {
  const Request status_query = unit_request(2);
  auto status = co_await ipc_round_trip(ctx.home, status_query, true);
  if (status.ok() && status->is_object()) {
    std::uint64_t sessions = count_of(*status, "sessions", true);
    std::uint64_t forwards = count_of(*status, "forwards", true);
    std::uint64_t operations = count_of(*status, "active_operations", false);
    std::uint64_t requests = count_of(*status, "requests_in_flight", false);
    if (sessions + forwards + operations == 0 && requests > 0 && wait_for_requests) {
      co_return false;
    }
    if (sessions + forwards + operations + requests > 0) {
      const json::Value* version = status->find("version");
      std::string text = version && version->is_string() ? version->as_string() : "?";
      co_return Error(
          ErrorCode::kDaemon,
          fmt::format("the running daemon is another vorn build ({}) and has {} session(s), {} "
                      "forward(s), {} active operation(s), {} running request(s)",
                      text, sessions, forwards, operations, requests),
          "finish or cancel active operations first; `vorn daemon restart` closes "
          "sessions/forwards other agents may use; or use the build that started it");
    }
  }
  append_event("client_daemon_upgrade", json::Value::object());
  const Request shutdown = unit_request(1);
  auto stopped = co_await ipc_round_trip(ctx.home, shutdown, false);
  if (!stopped.ok() && stopped.error().kind == Kind::kFailed) co_return stopped.error().error;
  if (!co_await wait_for_pipe_gone(ctx.home, kStopWait)) {
    co_return Error(ErrorCode::kTimeout, "daemon did not stop; automatic upgrade was not completed");
  }
  VORN_CO_TRY(co_await start_daemon_and_wait(ctx.home, ctx.executable));
  co_return true;
}

// The daemon that holds this home's lock while none answers where this client looks:
// one started for the same folder through another path (a bind mount of it), whose
// socket is named after that path. A second daemon here could not take the lock, and
// one home must not be served by two: the user is told which one serves it.
std::optional<Error> daemon_of_another_path(const DataHome& home) {
  const std::optional<HomeLockHolder> holder = home_lock_holder(home);
  // A daemon that names no absolute home may be this path's own, still starting: it is
  // left to the start, which names the lock's holder if it is not.
  if (!holder || !holder->daemon || !holder->home || !holder->home->starts_with('/')) {
    return std::nullopt;
  }
  std::error_code ec;
  const std::string real = os::real_path(*holder->home, ec);
  if (*holder->home == home.root || (!ec && real == home.root)) return std::nullopt;
  return Error(ErrorCode::kDaemon,
               fmt::format("the daemon (pid {}) of this home serves it as {}: {} is the same "
                           "folder, reached through another path",
                           holder->pid, *holder->home, home.root),
               fmt::format("use the path it was started with (--home {0}), or stop it there "
                           "(`vorn --home {0} daemon stop`) before using this one",
                           *holder->home));
}

}  // namespace

bool method_needs_daemon(std::size_t method) {
  // exec_start (8), operation_* (9-13), session_* (14-23), forward_* (42-44).
  return (method >= 8 && method <= 23) || (method >= 42 && method <= 44);
}

asio::awaitable<Result<std::optional<unsigned>>> kill_daemon_not_answering(const DataHome& home) {
  const std::optional<unsigned> pid = daemon_process(home);
  if (!pid) {
    if (co_await wait_for_home_released(home, std::chrono::seconds(0))) {
      co_return std::optional<unsigned>();
    }
    co_return Error(ErrorCode::kDaemon,
                    "the daemon does not answer, and which process it is cannot be told",
                    fmt::format("end the process that holds {} by hand", home.daemon_lock_path()));
  }
  std::error_code ec;
  // Pinned first, then asked again: a daemon that ended meanwhile left its pid free for
  // any other process.
  const bool killed = os::kill_process_if(*pid, [&] { return daemon_process(home) == pid; }, ec);
  if (ec) {
    co_return Error(ErrorCode::kDaemon,
                    fmt::format("the daemon (pid {}) does not answer and could not be ended: {}",
                                *pid, os_error_text(ec.value())),
                    fmt::format("end process {} by hand", *pid));
  }
  if (!co_await wait_for_home_released(home, kStopWait)) {
    co_return Error(ErrorCode::kTimeout,
                    fmt::format("the daemon (pid {}) was killed but still held the home after {}s",
                                *pid, kStopWait.count()),
                    "run the command again in a moment");
  }
  co_return killed ? pid : std::optional<unsigned>();
}

asio::awaitable<Result<void>> start_daemon_and_wait(const DataHome& home,
                                                    const std::string& executable) {
  // A daemon started now would serve, and write into, whatever stands at the home's path
  // now, and this process writes into the folder it started in only.
  if (!os::anchor_in_place(home.root)) {
    co_return Error(ErrorCode::kDaemon,
                    fmt::format("the data home {} was removed or replaced after this vorn "
                                "process started; no daemon was started for it",
                                home.root),
                    "run the command again (restart `vorn mcp` if it serves an MCP client) to "
                    "use the home that is there now");
  }
  if (std::optional<Error> elsewhere = daemon_of_another_path(home))
    co_return std::move(*elsewhere);
  auto t0 = Clock::now();
  auto spawn = [&] { return spawn_daemon_process(home, executable); };
  VORN_CO_ASSIGN(os::DetachedChild child, co_await run_blocking(spawn));
  int pid = child.pid;
  auto deadline = Clock::now() + kStartWait;
  bool started = false;
  std::optional<os::ExitStatus> exited;
  while (Clock::now() < deadline) {
    const Presence presence = co_await daemon_presence(home);
    if (presence == Presence::kAnswering) {
      started = true;
      break;
    }
    if (!exited) {
      exited = os::try_reap(child);
      if (exited) continue;  // look again now that it is gone
    } else if (presence == Presence::kNone) {
      // A daemon that cannot start says why in its log and exits: no point waiting on.
      // One that lost the start to another client's daemon exits too, but then the
      // winner is listening already and its token follows.
      break;
    }
    co_await sleep_for(std::chrono::milliseconds(50));
  }
  os::reap_in_background(std::move(child));
  json::Object fields;
  fields.insert("ms", elapsed_ms(t0));
  fields.insert("ok", started);
  append_event("client_daemon_start", json::Value(std::move(fields)));
  if (started) co_return ok_result();
  std::string hint =
      fmt::format("see {} or run `vorn daemon run` in the foreground to debug", home.daemon_log_path());
  if (exited) {
    if (auto why = start_failure_logged(home, pid)) {
      co_return Error(ErrorCode::kDaemon, fmt::format("daemon exited at start: {}", *why), hint);
    }
    co_return Error(ErrorCode::kDaemon,
                    fmt::format("daemon exited at start (exit code {})", exited->code), hint);
  }
  co_return Error(ErrorCode::kDaemon, "daemon did not start within 10s", hint);
}

asio::awaitable<Result<json::Value>> client_request(ClientContext& ctx, const Request& request) {
  if (ctx.no_daemon) {
    if (method_needs_daemon(request.method())) {
      co_return Error::usage(fmt::format(
          "'{}' needs the daemon (sessions/forwards live there); drop --no-daemon",
          request.method_name()));
    }
    co_return co_await serve_in_process(*ctx.in_process, ctx.home, request);
  }
  bool upgrade_attempted = false;
  int stop_retries = 0;
  for (;;) {
    auto r = co_await round_trip_patiently(ctx.home, request);
    if (r.ok()) co_return std::move(r).value();
    RoundTripError e = std::move(r).error();
    switch (e.kind) {
      case Kind::kDaemonUnreachable: {
        if (request.method() == 1) {
          json::Object answer;
          answer.insert("stopping", false);
          answer.insert("running", false);
          co_return json::Value(std::move(answer));
        }
        VORN_CO_TRY(co_await start_daemon_and_wait(ctx.home, ctx.executable));
        continue;
      }
      case Kind::kVersionMismatch: {
        if (upgrade_attempted) {
          co_return Error(ErrorCode::kDaemon, "daemon version mismatch persists after restart");
        }
        upgrade_attempted = true;
        VORN_CO_ASSIGN(UpgradeLock lock, co_await UpgradeLock::take(ctx.home));
        const auto requests_deadline = Clock::now() + kPassingRequestsWait;
        for (;;) {
          // Another client may have finished the upgrade while we waited for the lock.
          auto again = co_await round_trip_patiently(ctx.home, request);
          if (again.ok()) co_return std::move(again).value();
          if (again.error().kind == Kind::kDaemonUnreachable) {
            VORN_CO_TRY(co_await start_daemon_and_wait(ctx.home, ctx.executable));
            break;
          }
          if (again.error().kind != Kind::kVersionMismatch) co_return std::move(again).error().error;
          VORN_CO_ASSIGN(bool replaced,
                         co_await replace_other_build(ctx, Clock::now() < requests_deadline));
          if (replaced) break;
          co_await sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      case Kind::kFailed:
        if (is_daemon_stopping_error(e.error) && stop_retries < kStopRetries) {
          // The request reached a daemon on its way out and was not run: once that
          // daemon is gone, the next round trip starts a new one.
          ++stop_retries;
          if (!co_await wait_for_pipe_gone(ctx.home, kStoppingWait)) co_return std::move(e.error);
          continue;
        }
        co_return std::move(e.error);
    }
  }
}

asio::awaitable<Result<std::optional<json::Value>>> request_running_daemon(
    ClientContext& ctx, const Request& request) {
  if (ctx.no_daemon) co_return std::optional<json::Value>();
  auto r = co_await round_trip_patiently(ctx.home, request);
  if (r.ok()) co_return std::optional<json::Value>(std::move(r).value());
  if (r.error().kind == Kind::kFailed) co_return std::move(r).error().error;
  if (r.error().kind == Kind::kDaemonUnreachable) {
    if (std::optional<Error> elsewhere = daemon_of_another_path(ctx.home)) {
      co_return std::move(*elsewhere);
    }
  }
  co_return std::optional<json::Value>();
}

}  // namespace vorn
