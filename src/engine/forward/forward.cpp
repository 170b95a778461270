/*
 * Starts and stops port forwards. Starting one brings up its listener first, then spawns the task
 * that serves it, and only then records it in the table, so a failed start has nothing to take
 * back out of the table. The start helpers write the address and port really in use into the
 * caller's `spec`, and the task, the record and a later withdrawal rely on those values.
 * Statistics and the connection slot are shared between the running task and the table entry,
 * which is how a stop reaches the connection a supervisor is using.
 */
#include "engine/forward/forward.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/async/cancel.hpp"
#include "core/random_id.hpp"
#include "core/time.hpp"
#include "engine/forward/forward_tasks.hpp"
#include "engine/ssh/pool.hpp"

namespace vorn {
namespace {

std::string new_forward_id() { return "f" + random_id(5); }

// An awaited coroutine shares its caller's cancellation state, so this answers for the request
// that awaits it.
asio::awaitable<bool> request_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// The listeners on this machine and their accept loops. `listening` names what was
// bound when "*" stood for more than one address.
asio::awaitable<Result<ForwardTask>> start_local(std::shared_ptr<Pool> pool,
                                                 const std::string& host, Spec& spec,
                                                 std::shared_ptr<ForwardStats> stats,
                                                 asio::any_io_executor ex, ForwardLog log,
                                                 std::optional<std::string>& listening) {
  // An empty bind address means loopback, recorded as such.
  if (spec.bind_addr.empty()) spec.bind_addr = "127.0.0.1";
  VORN_CO_ASSIGN(ForwardListeners listeners,
                 co_await bind_forward_listeners(ex, spec.bind_addr, spec.bind_port));
  std::error_code ec;
  // With port 0 the system picks one, so the real port is read back. The first listener is enough:
  // a second one is bound to the same port.
  auto local = listeners.acceptors.front().local_endpoint(ec);
  if (ec) co_return Error::io(io_error_text(ec));
  spec.bind_port = local.port();
  if (spec.bind_addr == "*") {
    std::string text;
    for (const auto& a : listeners.acceptors) {
      if (!text.empty()) text += " and ";
      text += listening_text(a);
    }
    listening = std::move(text);
  }
  // Only proves that the host can be reached now; connections get their own.
  std::string alias = host;
  VORN_CO_TRY(co_await pool->get(std::move(alias)));
  // Acceptors can only be moved, while the `std::function` taking `body` needs a copyable
  // callable, hence the shared holder. The body empties it, so it can run only once.
  auto holder = std::make_shared<ForwardListeners>(std::move(listeners));
  auto body = [holder, host, spec, stats, pool, log]() -> asio::awaitable<void> {
    co_await forward_accept_loops(std::move(*holder), host, spec, stats, pool, log);
  };
  co_return spawn_forward_task(ex, body);
}

// The listener on the host, its connection in the slot and its supervisor.
asio::awaitable<Result<ForwardTask>> start_remote(std::shared_ptr<Pool> pool,
                                                  const std::string& host, Spec& spec,
                                                  std::shared_ptr<ForwardStats> stats,
                                                  std::shared_ptr<ForwardSlot> slot,
                                                  asio::any_io_executor ex,
                                                  RemoteForwardTiming timing) {
  std::string alias = host;
  VORN_CO_ASSIGN(PooledConn got, co_await pool->get(std::move(alias)));
  VORN_CO_ASSIGN(GrantedListener granted, co_await request_remote_listener(std::move(got), spec));
  PooledConn conn = std::move(granted.conn);
  // Needed when port 0 was asked for: the route is keyed by the granted port, and withdrawal looks
  // it up by `spec.bind_port`.
  spec.bind_port = static_cast<std::uint16_t>(granted.port);
  if (co_await request_cancelled()) {
    // Granted for a request nobody waits for any more: nothing may keep listening.
    auto own = co_await asio::this_coro::executor;
    // A spawned coroutine has a cancellation state of its own, so the cancelled request does not
    // cut the withdrawal short.
    asio::co_spawn(own, withdraw_remote_listener(conn, spec), asio::detached);
    co_return cancelled_error();
  }
  {
    // Must be filled before the supervisor starts: finding an empty slot, it would take the
    // connection for lost and request a second listener.
    std::lock_guard lock(slot->mutex);
    slot->conn = conn;
  }
  stats->listener_up.store(true);
  auto body = [pool, host, spec, stats, slot, timing]() -> asio::awaitable<void> {
    co_await supervise_remote_forward(pool, host, spec, stats, slot, timing);
  };
  co_return spawn_forward_task(ex, body);
}

}  // namespace

asio::awaitable<Result<ForwardInfo>> add_port_forward(ForwardTable& table,
                                                      std::shared_ptr<Pool> pool, std::string host,
                                                      Spec spec, asio::any_io_executor ex,
                                                      RemoteForwardTiming timing, ForwardLog log) {
  std::string id = new_forward_id();
  auto stats = std::make_shared<ForwardStats>();
  auto slot = std::make_shared<ForwardSlot>();
  Result<ForwardTask> task = Error::internal("no task");
  std::optional<std::string> listening;
  if (spec.kind == ForwardKind::kRemote) {
    task = co_await start_remote(pool, host, spec, stats, slot, ex, timing);
  } else {
    task = co_await start_local(pool, host, spec, stats, ex, std::move(log), listening);
  }
  if (!task.ok()) co_return std::move(task).error();

  ForwardInfo info;
  info.host = host;
  // Copied after the start, so the record shows the filled-in address and port.
  info.spec = spec;
  info.created_at = local_rfc3339(std::chrono::system_clock::now());
  info.alive = true;
  info.description = forward_description(host, spec, listening);
  // 32^5 ids: a clash is unlikely, and then another id is drawn.
  for (;;) {
    info.id = id;
    // A refused insert leaves the running task untouched; only the id changes for the next try.
    if (table.insert(id, ForwardEntry{info, stats, *task, slot})) break;
    id = new_forward_id();
  }
  co_return info;
}

asio::awaitable<Result<ForwardInfo>> stop_port_forward(ForwardTable& table, std::string id) {
  std::optional<ForwardEntry> entry = table.remove(id);
  if (!entry) {
    co_return Error(ErrorCode::kNotFound, fmt::format("no forward '{}'", id),
                    "see `vorn forward list`");
  }
  // Only posts the cancellation; the task may still be running in the lines below.
  if (entry->task.abort) entry->task.abort();
  PooledConn conn;
  {
    std::lock_guard lock(entry->conn->mutex);
    // The supervisor checks `stopped` under this mutex before storing a new connection. Either it
    // stored first and the connection is taken here, or it sees the flag and withdraws its new
    // listener itself.
    entry->conn->stopped = true;
    conn = std::move(entry->conn->conn);
  }
  // Null for local and dynamic forwards, whose slot is never filled.
  if (conn) {
    std::optional<std::string> note =
        co_await withdraw_remote_listener(std::move(conn), entry->info.spec);
    if (note) entry->info.last_error = std::move(*note);
  }
  co_return entry->info;
}

}  // namespace vorn
