#include "engine/daemon/housekeeping.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/event_log.hpp"
#include "core/truncate_output.hpp"
#include "engine/daemon/daemon_engine.hpp"
#include "engine/daemon/daemon_log.hpp"
#include "engine/daemon/daemon_state.hpp"
#include "engine/exec/capture.hpp"
#include "engine/ssh/pool.hpp"
#include "os/file.hpp"
#include "os/memory.hpp"

namespace vorn {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Whether anyone besides the chain itself holds a connection grown behind `first`
// (a shell session, a job on its way): a drop ends the whole chain.
asio::awaitable<bool> chain_held(const PooledConn& first) {
  std::shared_ptr<SshConn> c = first;
  for (;;) {
    auto guard = co_await c->next_lock.lock();
    if (!guard.ok()) co_return true;
    std::shared_ptr<SshConn> n = c->next();
    guard->unlock();
    if (!n) co_return false;
    // Two holders: the link before it and the copy here.
    if (n.use_count() > 2) co_return true;
    c = std::move(n);
  }
}

}  // namespace

asio::awaitable<void> sweep_pool(Pool& pool, std::chrono::seconds idle_limit) {
  for (const std::shared_ptr<PoolSlot>& slot : pool.snapshot()) {
    auto guard = slot->lock.try_lock();
    if (!guard || !slot->entry()) continue;
    PooledConn conn = slot->entry()->conn;
    if (!conn) continue;
    std::optional<std::string_view> reason;
    const bool given_up = conn->given_up();
    const bool closed = !given_up && conn->is_closed();
    if (given_up || closed) {
      // Ended on its own: given up as stalled (its own drop has not come yet), closed
      // by the server or given up by the keepalive.
      reason = ended_reason(*conn);
    } else if (conn->idle_duration() > idle_limit && conn.use_count() == 2 &&
               !co_await chain_held(conn)) {
      // Two holders: the entry and the copy above; any other means someone uses it.
      reason = "idle";
    }
    if (reason) {
      (void)drop_pool_entry(*slot, *reason);
      // A first connection that closed on its own takes along no connection behind it
      // still in use.
      const bool keep_chain = closed && co_await chain_held(conn);
      if (!keep_chain) co_await conn->disconnect();
      continue;
    }
    auto next_guard = co_await conn->next_lock.lock();
    if (!next_guard.ok()) continue;
    if (std::shared_ptr<SshConn> n = conn->next(); n && n->is_closed()) {
      note_chain_drop(*n);
      conn->set_next(n->next());
    }
  }
}

void sweep_outputs(const DataHome& home, std::uint64_t retention_hours,
                   const std::function<bool(const std::string&)>& in_use) {
  std::string dir_path = home.outputs_dir();
  std::unique_ptr<DIR, DirCloser> dir(opendir(dir_path.c_str()));
  if (!dir) return;
  const auto retention = std::chrono::hours(retention_hours);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t files = 0, bytes = 0;
  while (dirent* e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    // Only what vorn put there: `outputs` may be a link to a folder of the user's.
    if (!is_capture_file_name(name) && !is_spill_file_name(name)) continue;
    std::string path = dir_path + "/" + std::string(name);
    if (in_use(path)) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto written =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (written > now) continue;
    // Whole seconds of age, the remainder dropped.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written);
    if (age <= retention) continue;
    std::error_code ec;
    os::remove_file(path, ec);
    if (ec) continue;
    ++files;
    bytes += static_cast<std::uint64_t>(st.st_size);
  }
  if (files == 0) return;
  json::Object fields;
  fields.insert("files", files);
  fields.insert("bytes", bytes);
  append_event("outputs_gc", json::Value(std::move(fields)));
}

std::uint64_t idle_seconds(const DaemonActivity& activity) {
  std::uint64_t since = activity.seconds_since_start();
  std::uint64_t last = activity.last_activity.load();
  return since > last ? since - last : 0;
}

asio::awaitable<void> daemon_housekeeping(HousekeepingParams params,
                                          std::shared_ptr<DaemonEngine> engine,
                                          std::shared_ptr<DaemonActivity> activity) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    // Ticks missed while a pass ran late come at once.
    next += params.tick;

    if (Pool* pool = engine->pool()) co_await sweep_pool(*pool, params.connection_idle);
    co_await engine->sweep_sessions(params.session_idle);
    sweep_outputs(params.home, params.outputs_retention_hours,
                  [&](const std::string& p) { return engine->capture_in_use(p); });
    // Held until written: an idle exit would lose them.
    const std::size_t unwritten = engine->write_unsaved_records();

    // What a burst of requests left free in the heap goes back to the system.
    if (activity->active_requests.load() == 0) os::release_free_memory();

    std::uint64_t idle = idle_seconds(*activity);
    if (unwritten > 0 || engine->live_sessions() > 0 || engine->active_operations() > 0 ||
        engine->held_forwards() > 0 || activity->active_requests.load() > 0 ||
        idle <= static_cast<std::uint64_t>(params.idle_exit.count())) {
      continue;
    }
    if (co_await engine->try_idle_shutdown()) {
      daemon_log(params.home, fmt::format("idle for {}s, exiting", idle));
      co_return;
    }
  }
}

}  // namespace vorn
