#include "engine/daemon/run_daemon.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/deadline_impl.hpp"
#include "core/async/sleep.hpp"
#include "core/async/task_group.hpp"
#include "core/event_log.hpp"
#include "core/file_error.hpp"
#include "core/file_text.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/ipc/response.hpp"
#include "core/private_file.hpp"
#include "core/random_id.hpp"
#include "core/record_loss.hpp"
#include "core/version.hpp"
#include "engine/daemon/connection_handler.hpp"
#include "engine/daemon/daemon_log.hpp"
#include "engine/daemon/daemon_state.hpp"
#include "engine/daemon/housekeeping.hpp"
#include "engine/daemon/pipe.hpp"
#include "engine/engine.hpp"
#include "engine/session/persist_records.hpp"
#include "os/current_process.hpp"
#include "os/file.hpp"
#include "os/local_socket.hpp"
#include "os/user.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// How long a new daemon waits for the home's lock while its predecessor stops.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kStopPause = std::chrono::milliseconds(200);
// How long the stop of a home that went waits for the operations it cancelled: their
// commands are killed within 15 s, and each record is written after that.
constexpr auto kCancelledOperationsWait = std::chrono::seconds(30);
// How often the daemon looks whether its home is still the one it serves.
constexpr auto kHomeWatchPeriod = std::chrono::seconds(1);

// The home's lock goes only with the process: what still runs after the stop (the
// runtime's last tasks, the program's closing event) may write into the home, and a
// client that waits for the lock before it reports the daemon stopped must find the
// home left alone (a home made again at that path belongs to the next daemon alone).
// The program ends with _exit, so this is never destroyed.
void keep_until_exit(os::File lock) {
  static os::File kept;
  kept = std::move(lock);
}

Error already_running() {
  return Error(ErrorCode::kDaemon, "a daemon is already running for this home");
}

asio::awaitable<bool> daemon_reachable(const DataHome& home) {
  auto probe = co_await open_pipe_client(home);
  co_return probe.ok();
}

// Who keeps the home's lock from a daemon that would start: most often this home's
// daemon started through another path to its folder (a bind mount), which listens at
// the socket of that path.
std::string lock_held_text(const DataHome& home) {
  const std::string path = home.daemon_lock_path();
  const std::optional<HomeLockHolder> holder = home_lock_holder(home);
  if (!holder) return fmt::format("cannot listen: {} is held by another process", path);
  if (holder->daemon && holder->home && *holder->home != home.root) {
    return fmt::format(
        "cannot listen: {} is held by the daemon (pid {}) that serves this home as {}", path,
        holder->pid, *holder->home);
  }
  return fmt::format("cannot listen: {} is held by another process ({})", path,
                     os::lock_holder_text(os::LockHolder{holder->pid, holder->name}));
}

// One daemon per home: run/daemon.lock stays flock'ed for the daemon's life.
asio::awaitable<Result<os::File>> take_home_lock(const DataHome& home) {
  std::error_code ec;
  std::string path = home.daemon_lock_path();
  os::File lock = os::File::open_read_write(path, ec);
  if (ec) {
    Error e(ErrorCode::kDaemon,
            fmt::format("cannot listen: {}: {}", path, os_error_text(ec.value())));
    e.hint = file_error_hint(ec.value(), path);
    co_return e;
  }
  auto give_up = Clock::now() + kLockWait;
  while (!lock.try_lock_exclusive(ec)) {
    if (ec)
      co_return Error(ErrorCode::kDaemon,
                      fmt::format("cannot listen: {}: {}", path, os_error_text(ec.value())));
    // The holder may be a daemon that stops (its pipe is gone already) or one that
    // starts (its pipe comes soon).
    if (co_await daemon_reachable(home)) co_return already_running();
    if (Clock::now() >= give_up) co_return Error(ErrorCode::kDaemon, lock_held_text(home));
    co_await sleep_for(std::chrono::milliseconds(50));
  }
  co_return lock;
}

json::Value config_snapshot(const Config& config) {
  json::Value v = to_value(config);
  if (json::Object* o = v.if_object()) o->remove("responders");
  return v;
}

// What this daemon writes into the home's run folder, in the order written.
struct RunFiles {
  std::string address;  // the socket path
  std::string token;
  std::string pid;

  std::vector<std::pair<std::string, const std::string*>> named(const DataHome& home) const {
    return {{home.daemon_address_path(), &address},
            {home.daemon_token_path(), &token},
            {home.daemon_pid_path(), &pid}};
  }
};

Result<void> write_run_files(const DataHome& home, const RunFiles& files) {
  for (const auto& [path, content] : files.named(home)) {
    VORN_TRY(write_private_file(path, *content));
  }
  return ok_result();
}

// At the stop, only files that still hold what this daemon wrote go: after its home
// was replaced, they are another daemon's.
void remove_run_files(const DataHome& home, const RunFiles& files) {
  for (const auto& [path, content] : files.named(home)) {
    auto text = read_file_if_exists(path);
    std::error_code ec;
    if (text.ok() && *text && **text == *content) os::remove_file(path, ec);
  }
}

// The home as the daemon set it up: while its folder or run folder is removed or
// replaced, or its token is gone, clients of that home cannot talk to this daemon (they
// read no token, or another), and would fail until it idled out.
struct HomeMark {
  std::optional<os::FileIdentity> root, run;
  std::string token;
};

HomeMark mark_home(const DataHome& home, os::FileIdentity root, std::string token) {
  return HomeMark{root, os::file_identity(home.run_dir()), std::move(token)};
}

// Every write of the daemon under the home goes to the home's folder as it is now
// (anchor_home): a daemon whose home is deleted then writes nothing more, neither into
// a home made again at that path nor by making one there, and there is no moment
// between a check and a write when it could. Returns the folder's identity.
Result<os::FileIdentity> anchor_daemon_home(const DataHome& home) {
  auto anchored = anchor_home(home);
  if (!anchored.ok()) {
    return Error(ErrorCode::kDaemon, fmt::format("cannot listen: {}", anchored.error().message));
  }
  return os::FileIdentity{anchored->device, anchored->inode};
}

bool home_unchanged(const DataHome& home, const HomeMark& mark) {
  // One of the home's folders gone (`rm -rf HOME/outputs` to free space, or the start of
  // an emptying): nothing more is written there (anchor_home), so the daemon must not
  // serve on unrecorded. The next client makes the folder again and starts a new one.
  if (!os::anchor_in_place(home.root)) return false;
  if (!mark.root || !mark.run) return true;  // nothing to compare with
  if (os::file_identity(home.root) != mark.root || os::file_identity(home.run_dir()) != mark.run) {
    return false;
  }
  auto token = read_file_if_exists(home.daemon_token_path());
  return !token.ok() || (*token && **token == mark.token);
}

// Takes the clients waiting on the listener. Another uid's connection is closed before
// a byte is read: the socket's mode keeps others out, this keeps out what slips past.
std::vector<os::UniqueFd> accept_pending(int listen_fd) {
  std::vector<os::UniqueFd> out;
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    os::UniqueFd conn(fd);
    std::error_code ec;
    auto cred = os::peer_credentials(fd, ec);
    if (!cred || cred->uid != os::current_uid()) continue;
    out.push_back(std::move(conn));
  }
  return out;
}

// What a stop nobody can be asked about does with the recoverable operations that run.
enum class ActiveOperations {
  // A home removed or replaced: they are cancelled as `operation cancel` does (their
  // commands killed on the hosts), and their end is awaited, so that no record is left
  // "running".
  kCancel,
  // A signal (a logout, a system shutdown) is no user's cancel: `--no-wait` promised
  // commands that outlive their caller, so they run on, and their records read as a
  // crash leaves them.
  kLeaveRunning,
};

// A stop nobody can be asked about (a signal, a home gone): the shutdown that `daemon
// stop` sends. That shutdown is refused while recoverable operations run, unless they
// are left running; it is tried until it goes through.
asio::awaitable<void> stop_unasked(std::shared_ptr<DaemonEngine> engine,
                                   ActiveOperations operations) {
  if (operations == ActiveOperations::kLeaveRunning) engine->leave_operations_running();
  for (;;) {
    if (operations == ActiveOperations::kCancel && engine->active_operations() > 0) {
      co_await engine->cancel_operations();
      auto give_up = Clock::now() + kCancelledOperationsWait;
      while (engine->active_operations() > 0 && Clock::now() < give_up) {
        co_await sleep_for(std::chrono::milliseconds(100));
      }
    }
    Request shutdown;
    shutdown.params = req::Shutdown{};
    auto stopping = engine->handle(std::move(shutdown), std::nullopt, std::nullopt, nullptr);
    auto stopped = co_await std::move(stopping);
    if (stopped.ok()) co_return;
    // Refused: an operation was started meanwhile, or has not ended yet.
    co_await sleep_for(std::chrono::milliseconds(100));
  }
}

// Stops the daemon once its home has been removed or replaced. The socket goes at
// once, so that the next client of that home starts a daemon of its own instead of
// failing on this one's token until the stop is done.
asio::awaitable<void> watch_home(DataHome home, HomeMark mark, std::string socket_path,
                                 std::optional<os::FileIdentity> socket_identity,
                                 std::shared_ptr<DaemonEngine> engine,
                                 std::shared_ptr<std::atomic<bool>> home_lost) {
  for (;;) {
    co_await sleep_for(kHomeWatchPeriod);
    if (home_unchanged(home, mark)) continue;
    *home_lost = true;
    // A home deleted or being emptied gets nothing more, not even the stop's own lines,
    // so that it can be removed. One moved away (or replaced at its path by another) is
    // still whole where it went: the stop's audit lines, events and log lines go there,
    // by descriptor, and none into what stands at the path now.
    if (!os::anchor_intact(home.root)) os::abandon_anchor();
    if (socket_identity) os::unlink_if_same(socket_path, *socket_identity);
    daemon_log(home, "the home folder was removed or replaced, stopping");
    // The clients of a home that is gone are not waited for: nothing they asked can
    // be recorded any more, and the home's next daemon should not find this one busy.
    engine->cut_shutdown_grace();
    co_await stop_unasked(std::move(engine), ActiveOperations::kCancel);
    co_return;
  }
}

asio::awaitable<Result<void>> serve(const DataHome& home, const DaemonOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  // Taken over from the start: a signal that comes while the daemon starts is kept
  // and stops it as soon as it serves.
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  VORN_CO_ASSIGN(const os::FileIdentity home_identity, anchor_daemon_home(home));
  if (co_await daemon_reachable(home)) co_return already_running();
  const std::string path = pipe_path(home);
  const std::string dir = path.substr(0, path.rfind('/'));
  std::error_code ec;
  os::SocketDirProblem problem;
  os::ensure_socket_dir(dir, problem, ec);
  if (ec) {
    co_return Error(
        ErrorCode::kDaemon,
        fmt::format("cannot listen: {}", ec.value() == EACCES ? os::socket_dir_problem_text(problem)
                                                              : os_error_text(ec.value())));
  }
  VORN_CO_ASSIGN(os::File lock, co_await take_home_lock(home));
  // The engine (and the settings it checks) comes before the listener and the token: a
  // daemon that cannot start must never look reachable to the client waiting for it.
  VORN_CO_ASSIGN(DaemonSetup setup, options.make_engine(home, ex));
  os::UniqueFd listen_fd = os::listen_local_socket(path, SOMAXCONN, ec);
  if (ec) {
    if (ec.value() == EADDRINUSE) co_return already_running();
    co_return Error(ErrorCode::kDaemon,
                    fmt::format("cannot listen: {}: {}", path, os_error_text(ec.value())));
  }
  auto socket_identity = os::file_identity(path);
  auto listener = std::make_unique<asio::posix::stream_descriptor>(ex, listen_fd.release());

  // The address first: a client whose environment would choose another folder finds
  // the daemon through it.
  const RunFiles run_files{path, random_id(32), std::to_string(os::current_pid())};
  const std::string& token = run_files.token;
  if (auto written = write_run_files(home, run_files); !written.ok()) {
    listener.reset();
    if (socket_identity) os::unlink_if_same(path, *socket_identity);
    co_return std::move(written).error();
  }
  std::shared_ptr<DaemonEngine> engine = std::move(setup.engine);
  const Config& config = setup.config;
  HousekeepingParams hk;
  hk.home = home;
  hk.connection_idle =
      std::chrono::seconds(std::max<std::uint64_t>(config.connection_idle_secs, 30));
  hk.session_idle =
      std::chrono::seconds(std::max<std::uint64_t>(config.session_idle_close_secs, 60));
  hk.idle_exit = std::chrono::seconds(std::max<std::uint64_t>(config.daemon_idle_exit_secs, 60));
  hk.outputs_retention_hours = config.outputs_retention_hours;
  hk.tick = options.tick;

  std::string version = build_version();
  daemon_log(home, fmt::format("daemon started, version {}, home {}", version, home.root));
  // Said once each time it starts, here and in `daemon status`: events lost unsaid would
  // leave the trail of the daemon's life with holes nobody knows of.
  on_event_log_lost([home](const std::string& why) {
    daemon_log(
        home,
        fmt::format("the event log cannot be written ({}); events are lost until it can be", why));
  });
  // What the daemon could not write into the home, and its end, is said here too.
  on_record_loss([home](const std::string& text) { daemon_log(home, text); });
  // Persistent sessions a damaged list lost are said from the start, not at first use.
  (void)persist_recs_damage(home);
  json::Object fields;
  fields.insert("version", version);
  fields.insert("config", config_snapshot(config));
  append_event("daemon_start", json::Value(std::move(fields)));

  auto activity = std::make_shared<DaemonActivity>();
  activity->started = activity->now();
  TaskGroup tasks(ex);
  tasks.spawn([hk, engine, activity]() { return daemon_housekeeping(hk, engine, activity); });
  // Written from the watch's task, read after every task has ended.
  auto home_lost = std::make_shared<std::atomic<bool>>(false);
  tasks.spawn(
      [home, mark = mark_home(home, home_identity, token), path, socket_identity, engine,
       home_lost]() { return watch_home(home, mark, path, socket_identity, engine, home_lost); });

  bool signalled = false;
  for (;;) {
    auto stopping = engine->wait_shutdown();
    auto readable = listener->async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
    auto signal = signals.async_wait(kTuple);
    auto raced = race(std::move(stopping), std::move(readable), std::move(signal));
    auto woke = co_await std::move(raced);
    if (woke.index() == 0) break;
    if (woke.index() == 2) {
      auto [failed, number] = std::get<2>(woke);
      if (!failed && !signalled) {
        signalled = true;
        daemon_log(home,
                   fmt::format("{} received, stopping", number == SIGINT ? "SIGINT" : "SIGTERM"));
        tasks.spawn([engine]() { return stop_unasked(engine, ActiveOperations::kLeaveRunning); });
      }
      continue;
    }
    for (os::UniqueFd& fd : accept_pending(listener->native_handle())) {
      // A client whose request has arrived is never kept out by connections that have
      // sent nothing: the two are counted apart.
      const bool silent = os::bytes_waiting(fd.get()) == 0;
      PipeConnection conn(ex, std::move(fd));
      auto permit = silent ? activity->silent_capacity.try_acquire()
                           : activity->request_capacity.try_acquire();
      if (!permit) {
        co_await refuse_undispatched(conn, daemon_capacity_error());
        continue;
      }
      // std::function wants a copyable callable: the move-only parts ride in a shared box.
      auto box = std::make_shared<std::pair<PipeConnection, SemaphorePermit>>(std::move(conn),
                                                                              std::move(*permit));
      tasks.spawn([token, home, activity, engine, box, silent]() {
        return handle_daemon_connection(token, home, activity, std::move(box->second), silent,
                                        std::move(box->first), engine);
      });
    }
  }

  // Stop. The socket's name goes first, so a client arriving now finds no daemon and
  // starts one. Clients already queued on the listener are told that their request was
  // not run, which they may send to the next daemon; closing the listener on them
  // would reset their connections, which looks like a daemon lost mid-request.
  if (socket_identity) os::unlink_if_same(path, *socket_identity);
  co_await refuse_queued_clients(listener->native_handle());
  listener.reset();
  co_await sleep_for(kStopPause);
  // Requests still running were given their time by the shutdown; nothing may outlive
  // the run loop (a task still posting into a stopped runtime).
  engine->cut_off_requests();
  // First, while a request cut off still holds its turn on a host: an operation queued
  // behind it must not go out in the moment between.
  if (!*home_lost) co_await engine->close_unsent_operations();
  tasks.cancel();
  // Fails only when the run loop itself is cancelled: the stop goes on either way.
  (void)co_await tasks.wait();
  if (!*home_lost) remove_run_files(home, run_files);
  daemon_log(home, "daemon stopped");
  keep_until_exit(std::move(lock));
  co_return ok_result();
}

}  // namespace

asio::awaitable<void> refuse_queued_clients(int listen_fd) {
  auto ex = co_await asio::this_coro::executor;
  for (os::UniqueFd& fd : accept_pending(listen_fd)) {
    PipeConnection conn(ex, std::move(fd));
    co_await refuse_undispatched(conn, daemon_stopping_error());
  }
}

asio::awaitable<Result<void>> run_daemon(DataHome home, DaemonOptions options) {
  auto r = co_await serve(home, options);
  // With its way on, when it has one: the client that started this daemon tells the
  // user what the log says.
  if (!r.ok()) {
    const Error& e = r.error();
    daemon_log(home, e.hint ? fmt::format("daemon start failed: {}; {}", e.message, *e.hint)
                            : fmt::format("daemon start failed: {}", e.message));
  }
  co_return r;
}

}  // namespace vorn
