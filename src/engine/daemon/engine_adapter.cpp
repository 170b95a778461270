// The daemon's view of the engine (DaemonEngine) over the real Engine.

#include <asio/co_spawn.hpp>

#include "core/ipc/record_codec.hpp"
#include "engine/daemon/daemon_engine.hpp"
#include "engine/daemon/daemon_log.hpp"
#include "engine/engine.hpp"
#include "engine/exec/capture.hpp"
#include "engine/operations/operation_registry.hpp"
#include "engine/ssh/local_context.hpp"

namespace vorn {
namespace {

// Forwards the daemon's calls to one shared Engine, so the connection handler and housekeeping
// depend only on the interface. Most calls pass straight through; the idle exit adds its own order
// of gate, shutdown and stopping flag.
class EngineAdapter final : public DaemonEngine {
 public:
  explicit EngineAdapter(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  asio::awaitable<Result<json::Value>> handle(Request request,
                                              std::optional<std::uint32_t> client_pid,
                                              std::optional<std::string> client_cwd,
                                              std::shared_ptr<OperationLive> client_gone) override {
    // Named first: g++ 12 destroys temporaries of a co_await expression twice.
    ClientInfo client{client_pid, std::move(client_cwd), std::move(client_gone)};
    auto call = Engine::handle(engine_, std::move(request), std::move(client));
    co_return co_await std::move(call);
  }

  asio::awaitable<Result<void>> wait_shutdown() override {
    co_return co_await engine_->shutdown_notify().wait();
  }

  std::uint64_t live_sessions() override { return engine_->live_session_count(); }
  std::uint64_t held_forwards() override { return engine_->forward_count(); }
  std::uint64_t active_operations() override { return engine_->operations()->active_count(); }
  asio::awaitable<void> cancel_operations() override {
    auto registry = engine_->operations();
    co_await registry->cancel_all();
  }
  void leave_operations_running() override { engine_->leave_operations_at_shutdown(); }
  void cut_shutdown_grace() override { engine_->cut_shutdown_grace(); }
  void cut_off_requests() override { engine_->cut_off_requests(); }
  asio::awaitable<void> close_unsent_operations() override {
    co_await engine_->close_unsent_operations();
  }
  std::size_t write_unsaved_records() override { return engine_->write_unsaved_records(); }
  // A borrowed pointer: sweep_pool keeps using it across suspensions, so the pool must outlive the
  // sweep. Null makes housekeeping skip that step.
  Pool* pool() override { return engine_->pool().get(); }
  bool capture_in_use(const std::string& path) override { return capture_file_in_use(path); }

  asio::awaitable<void> sweep_sessions(std::chrono::seconds idle) override {
    co_await engine_->sweep_sessions(idle);
  }

  asio::awaitable<bool> try_idle_shutdown() override {
    // Tried, not awaited: a taken gate means a request is under way, and housekeeping simply asks
    // again on a later tick. The guard lives in this coroutine's frame, so the gate stays held
    // until after the stopping flag is set.
    auto gate = engine_->try_lock_gate_exclusive();
    if (!gate) co_return false;
    Request shutdown;
    shutdown.params = req::Shutdown{};
    // Not Engine::handle, which goes through the gate already held here. The empty ClientInfo fits
    // a shutdown that no client asked for.
    auto call = Engine::handle_audited(engine_, std::move(shutdown), ClientInfo{});
    auto r = co_await std::move(call);
    // A refused shutdown leaves the flag unset, so the daemon goes on serving.
    if (!r.ok()) co_return false;
    engine_->set_stopping();
    co_return true;
  }

 private:
  // Shared because each request is handed its own reference to the engine.
  std::shared_ptr<Engine> engine_;
};

}  // namespace

Result<DaemonSetup> make_daemon_engine(const DataHome& home, asio::any_io_executor ex) {
  VORN_ASSIGN(LocalContext context, open_local_context(home));
  // Copied before the context is moved into the engine, as the caller needs the settings too.
  Config config = context.config;
  auto engine = Engine::create(std::move(context), true, std::move(ex));
  // The home is captured by value: the callback is kept by the engine and may run after the
  // caller's reference has ended.
  engine->set_daemon_log([home](std::string_view message) { daemon_log(home, message); });
  return DaemonSetup{std::make_shared<EngineAdapter>(std::move(engine)), std::move(config)};
}

}  // namespace vorn
