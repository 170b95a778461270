// Remote forwards: the listener the SSH server opens on the host, its route on the
// connection, and the supervisor that asks for it again after the connection is lost.

#include <algorithm>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/async/cancel.hpp"
#include "core/async/sleep.hpp"
#include "engine/forward/forward_tasks.hpp"
#include "engine/ssh/pool.hpp"
#include "engine/ssh/sftp.hpp"

namespace vorn {
namespace {

asio::awaitable<bool> aborted() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// False when the task was aborted during the pause.
asio::awaitable<bool> pause(std::chrono::milliseconds d) {
  const bool slept = co_await sleep_for(d);
  co_return slept && !co_await aborted();
}

bool slot_works(ForwardSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.conn && !slot.conn->is_closed();
}

}  // namespace

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       const RemoteForwardTiming& timing) {
  return std::min(current * 2, timing.max_backoff);
}

asio::awaitable<Result<GrantedListener>> request_remote_listener(std::shared_ptr<SshConn> conn,
                                                                 const Spec& spec) {
  for (bool renewed = false;; renewed = true) {
    auto granted = co_await conn->listen_forward(spec.bind_addr, spec.bind_port);
    if (granted.ok()) {
      const std::uint32_t port = spec.bind_port != 0 ? spec.bind_port : *granted;
      {
        std::lock_guard lock(conn->remote_routes->mutex);
        conn->remote_routes->routes[RouteKey{spec.bind_addr, port}] =
            RouteTarget{spec.target_host, spec.target_port};
      }
      co_return GrantedListener{port, std::move(conn)};
    }
    if (is_cancelled_error(granted.error())) co_return std::move(granted).error();
    // Only a connection still there after the answer heard the server say no.
    if (!conn->is_closed()) {
      co_return Error(ErrorCode::kRemote,
                      fmt::format("server refused remote forward: {}", granted.error().message),
                      "sshd may have AllowTcpForwarding disabled, or the port is in use");
    }
    // A connection given up as stalled never carried the server's answer: the
    // request goes to a fresh one as a channel open does.
    if (conn->given_up() && conn->renew && !renewed) {
      VORN_CO_ASSIGN(PooledConn fresh, co_await (*conn->renew)());
      if (fresh) {
        conn = std::move(fresh);
        continue;
      }
    }
    const std::string cause = conn->loss().value_or(granted.error().message);
    co_return sftp_connection_lost(
        fmt::format("remote forward {}:{}", spec.bind_addr, spec.bind_port), conn->alias, cause,
        "add the forward again");
  }
}

asio::awaitable<std::optional<std::string>> withdraw_remote_listener(std::shared_ptr<SshConn> conn,
                                                                     Spec spec) {
  {
    std::lock_guard lock(conn->remote_routes->mutex);
    conn->remote_routes->routes.erase(RouteKey{spec.bind_addr, spec.bind_port});
  }
  // Refused, disconnected or unsent: the listener is gone either way, or goes
  // with the connection.
  auto cancelled = co_await conn->cancel_forward(spec.bind_addr, spec.bind_port);
  if (cancelled.ok() || !conn->given_up()) co_return std::nullopt;
  // The server may still listen: it learns of the end only once the path carries
  // again, or its own checks give the connection up.
  co_return fmt::format(
      "the connection to {} stalled before the server stopped listening on {}:{} ({}) and is "
      "given up: the listener goes with that connection once the server sees it end",
      conn->alias, spec.bind_addr, spec.bind_port,
      conn->loss().value_or(cancelled.error().message));
}

asio::awaitable<void> supervise_remote_forward(std::shared_ptr<Pool> pool, std::string host,
                                               Spec spec, std::shared_ptr<ForwardStats> stats,
                                               std::shared_ptr<ForwardSlot> slot,
                                               RemoteForwardTiming timing) {
  auto backoff = timing.first_backoff;
  for (;;) {
    if (slot_works(*slot)) {
      if (!co_await pause(timing.check_interval)) co_return;
      continue;
    }
    {
      std::lock_guard lock(slot->mutex);
      if (slot->conn) take_route_stats(*slot->conn, spec, *stats);
    }
    stats->listener_up.store(false);

    std::string alias = host;
    auto got = co_await pool->get(std::move(alias));
    if (co_await aborted()) co_return;
    Result<GrantedListener> granted = Error::internal("no connection");
    if (got.ok()) {
      granted = co_await request_remote_listener(std::move(*got), spec);
    } else {
      granted = got.error();
    }
    if (granted.ok()) {
      bool stored = false;
      {
        std::lock_guard lock(slot->mutex);
        if (!slot->stopped) {
          slot->conn = granted->conn;
          stored = true;
        }
      }
      if (!stored) {
        // Stopped while the grant was on its way: the listener must not outlive
        // the forward. Withdrawn by a task of its own, since this one is aborted.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, withdraw_remote_listener(granted->conn, spec), asio::detached);
        co_return;
      }
      stats->listener_up.store(true);
      stats->reconnects.fetch_add(1);
      backoff = timing.first_backoff;
      continue;
    }
    if (co_await aborted()) co_return;
    stats->record_failure(
        fmt::format("re-establishing the remote listener: {}", granted.error().message));
    if (!co_await pause(backoff)) co_return;
    backoff = next_backoff(backoff, timing);
  }
}

}  // namespace vorn
