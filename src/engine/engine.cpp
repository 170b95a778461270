#include "engine/engine.hpp"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/race_impl.hpp"
#include "engine/forward/forward_table.hpp"
#include "engine/request_cut_off.hpp"
#include "engine/session/persist_records.hpp"
#include "engine/session/session_table.hpp"
#include "engine/session/shell_session.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

// Counts one request in flight for as long as it lives, so a request whose task is
// abandoned mid-handler is taken back off the count like one that returned.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::uint64_t>& n) : n_(n) { n_.fetch_add(1); }
  ~InFlight() { n_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<std::uint64_t>& n_;
};

bool is_shutdown(const Request& r) { return std::holds_alternative<req::Shutdown>(r.params); }

}  // namespace

Error daemon_stopping_error() {
  return Error(ErrorCode::kBusy, "daemon is stopping; request was not dispatched");
}

bool is_daemon_stopping_error(const Error& e) {
  return e.code == ErrorCode::kBusy &&
         e.message == "daemon is stopping; request was not dispatched";
}

Engine::Engine(LocalContext context, bool daemon, asio::any_io_executor ex)
    : ctx_(std::make_shared<LocalContext>(std::move(context))),
      pool_(std::make_shared<Pool>(ctx_)),
      limiter_(ctx_->config.exec_concurrency, ctx_->config.exec_queue_limit,
               ctx_->config.exec_per_host,
               std::chrono::seconds(ctx_->config.exec_queue_timeout_secs)),
      operations_(
          std::make_shared<OperationRegistry>(ctx_->home, ctx_->config.operation_limit, ex)),
      sessions_(std::make_shared<ShellSessionTable>()),
      forwards_(std::make_shared<ForwardTable>()),
      executor_(std::move(ex)),
      started_(std::chrono::steady_clock::now()),
      daemon_(daemon) {}

Engine::~Engine() = default;

std::size_t Engine::live_session_count() const { return sessions_->count_live(); }

std::size_t Engine::forward_count() const { return forwards_->count(); }

std::size_t Engine::write_unsaved_records(bool last) {
  std::size_t left = operations_->write_unsaved(last);
  left += write_pending_persist_changes(ctx_->home, last);
  // Transcripts take what waits at their next write; a quiet session's waits for this.
  for (const std::shared_ptr<ShellSession>& s : sessions_->all()) s->write_waiting_transcript();
  return left;
}

std::shared_ptr<Engine> Engine::create(LocalContext context, bool daemon,
                                       asio::any_io_executor ex) {
  return std::make_shared<Engine>(std::move(context), daemon, std::move(ex));
}

asio::awaitable<Result<json::Value>> Engine::handle(std::shared_ptr<Engine> engine, Request request,
                                                    ClientInfo client) {
  if (!is_shutdown(request)) {
    auto permit = co_await engine->gate_.acquire();
    // Still queued when the stop cut the requests off: never dispatched, so it may be
    // sent again.
    if (!permit.ok()) co_return engine->cutting_off() ? daemon_stopping_error() : permit.error();
    if (engine->stopping_.load()) co_return daemon_stopping_error();
    // A daemon whose home lost one of its folders records nothing more there and stops
    // within a second: a request that comes meanwhile is not run, and its client sends
    // it to the next daemon, which it starts for the home as it stands then.
    if (engine->daemon_ && !os::anchor_in_place(engine->ctx_->home.root)) {
      co_return daemon_stopping_error();
    }
    // Declared after the permit: the count goes back first, then the permit.
    InFlight counted(engine->in_flight_);
    co_return co_await handle_audited(engine, std::move(request), std::move(client));
  }

  // A shutdown waits for the whole gate, at most the grace period. Requests arriving
  // meanwhile queue behind it; on time-out the permits it collected go back and it
  // runs beside the requests still in flight.
  std::optional<SemaphorePermit> whole;
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, engine->shutdown_grace_);
    auto acquiring = engine->gate_.acquire(kGatePermits);
    auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto cut = engine->grace_cut_.wait();
    auto raced = race(std::move(acquiring), std::move(wait), std::move(cut));
    auto won = co_await std::move(raced);
    if (won.index() == 0) {
      auto& permit = std::get<0>(won);
      if (!permit.ok()) co_return std::move(permit).error();
      whole = std::move(*permit);
    }
  }
  if (!whole && engine->daemon_log_ && !engine->grace_cut_.notified()) {
    engine->daemon_log_(fmt::format(
        "stopping with requests still in flight after {}s",
        std::chrono::duration_cast<std::chrono::seconds>(engine->shutdown_grace_).count()));
  }
  auto result = co_await handle_audited(engine, std::move(request), std::move(client));
  if (result.ok()) engine->stopping_.exchange(true);
  co_return result;
}

asio::awaitable<void> Engine::close_unsent_operations() {
  auto registry = operations_;
  auto close = [&] {
    registry->close_unsent(
        [](const std::string& hosts) { return exec_cut_off_error(hosts, false); });
    return true;
  };
  (void)co_await run_blocking(close);
}

asio::awaitable<Result<std::vector<ExecResult>>> Engine::exec_hosts_for_operation(
    ExecParams params, std::shared_ptr<OperationLive> live) {
  co_return co_await exec_hosts(std::move(params), std::move(live));
}

}  // namespace vorn
