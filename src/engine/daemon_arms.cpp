// ping, daemon_status, shutdown and host_disconnect: answered from the engine's own
// tables. Keys keep their insertion order; readers (the client's restart check among
// them) rely on it.

#include <chrono>

#include "core/async/blocking_impl.hpp"
#include "core/event_log.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/record_loss.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"
#include "engine/forward/forward_table.hpp"
#include "engine/session/session_table.hpp"
#include "engine/session/shell_session.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "os/current_process.hpp"

namespace vorn {
namespace {

json::Value event_log_path_text(const LocalContext& ctx) {
  if (!ctx.config.event_log) return json::Value(nullptr);
  return json::Value(utf8_lossy(ctx.home.events_log_path()));
}

std::string_view backend_display_name(SecretBackend b) {
  return b == SecretBackend::kKeyring ? "Keyring" : "File";
}

}  // namespace

ArmResult arm_ping(std::shared_ptr<Engine> engine, req::Ping) {
  json::Object o;
  o.insert("pong", true);
  o.insert("version", build_version());
  o.insert("pid", os::current_pid());
  o.insert("sessions", engine->live_session_count());
  o.insert("forwards", engine->forward_count());
  co_return json::Value(std::move(o));
}

ArmResult arm_daemon_status(std::shared_ptr<Engine> engine, req::DaemonStatus) {
  const LocalContext& ctx = *engine->ctx();
  json::Object o;
  o.insert("version", build_version());
  o.insert("pid", os::current_pid());
  const auto up = std::chrono::steady_clock::now() - engine->started();
  o.insert("uptime_secs", static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  o.insert("home", utf8_lossy(ctx.home.root));
  o.insert("event_log", event_log_path_text(ctx));
  const std::optional<std::string> lost = event_log_lost();
  o.insert("event_log_error", lost ? json::Value(utf8_lossy(*lost)) : json::Value(nullptr));
  // Every record not written or read whole now; then those whose content only this
  // daemon holds, which its stop loses.
  for (const bool held : {false, true}) {
    json::Array texts;
    for (const std::string& text : record_losses(held)) texts.emplace_back(utf8_lossy(text));
    o.insert(held ? "held_records" : "record_errors", json::Value(std::move(texts)));
  }
  o.insert("secret_backend", backend_display_name(ctx.secrets.backend()));
  const std::vector<ConnInfo> conns = engine->pool()->list();
  o.insert("connections", list_to_value<ConnInfo>(conns));
  o.insert("sessions", list_to_value<SessionInfo>(engine->sessions().list()));
  const std::vector<ForwardInfo> forwards = engine->forwards()->list();
  o.insert("forwards", list_to_value<ForwardInfo>(forwards));
  o.insert("active_operations", engine->operations()->active_count());
  // This request is one of those in flight.
  const std::uint64_t n = engine->in_flight();
  o.insert("requests_in_flight", n == 0 ? 0 : n - 1);
  co_return json::Value(std::move(o));
}

ArmResult arm_shutdown(std::shared_ptr<Engine> engine, req::Shutdown) {
  if (!engine->leaves_operations_at_shutdown() && engine->operations()->active_count() != 0) {
    co_return Error(ErrorCode::kBusy,
                    "active operations must complete or be cancelled before stopping the daemon");
  }
  // The daemon ends: its logs are not made again if its home is deleted meanwhile.
  begin_last_words();
  // Persistent sessions are detached (their tmux sessions live on); plain ones end.
  for (const std::shared_ptr<ShellSession>& s : engine->sessions().all())
    co_await s->end_with_daemon();
  // A last try for what the daemon holds unwritten; what still fails is said as lost.
  auto last_try = [&engine] { return engine->write_unsaved_records(true); };
  co_await run_blocking(last_try);
  engine->shutdown_notify().notify();
  json::Object o;
  o.insert("stopping", true);
  co_return json::Value(std::move(o));
}

ArmResult arm_host_disconnect(std::shared_ptr<Engine> engine, req::HostDisconnect params) {
  co_await engine->pool()->disconnect(params.host);
  json::Object o;
  o.insert("host", params.host);
  o.insert("disconnected", true);
  co_return json::Value(std::move(o));
}

}  // namespace vorn
