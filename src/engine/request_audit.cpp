#include "engine/request_audit.hpp"

#include <chrono>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "core/async/cancel.hpp"
#include "core/event_log.hpp"
#include "core/overload.hpp"
#include "core/utf8.hpp"
#include "engine/engine.hpp"
#include "engine/request_cut_off.hpp"
#include "engine/ssh/local_context.hpp"

namespace vorn {
namespace {

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string endpoint_text(const Endpoint& e) {
  return e.host ? fmt::format("{}:{}", *e.host, e.path) : e.path;
}

// Typed text is never copied: a session that is not live cannot say whether it went
// to a password prompt, so only its length is kept.
std::string describe_send(const req::SessionSend& p) {
  std::string out;
  if (p.text) {
    out = p.paste ? fmt::format("[paste: {} chars]", char_count(*p.text))
                  : fmt::format("[{} chars]", char_count(*p.text));
  }
  if (p.keys) out += fmt::format(" [keys:{}]", *p.keys);
  if (p.enter) out += " [enter]";
  return truncate_with_ellipsis(out);
}

std::optional<std::int64_t> integer_exit_code(const json::Value& v) {
  const json::Value* code = v.find("exit_code");
  if (code == nullptr) return std::nullopt;
  if (code->is_i64()) return code->as_i64();
  if (code->is_u64() && code->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(code->as_u64());
  }
  return std::nullopt;
}

std::optional<std::int64_t> result_exit_code(const json::Value& v) {
  if (v.is_object()) return integer_exit_code(v);
  if (const json::Array* a = v.if_array(); a != nullptr && a->size() == 1 && (*a)[0].is_object()) {
    return integer_exit_code((*a)[0]);
  }
  return std::nullopt;
}

// An exec answer some of whose runs were cancelled (its client went away): the
// record's error, "state=cancelled" and what each cancelled run's answer said of it
// (whether its command was stopped). None when no run was cancelled.
std::optional<std::string> cancelled_exec_note(const json::Value& v) {
  const json::Array* runs = v.if_array();
  if (runs == nullptr) return std::nullopt;
  std::string note = "state=cancelled";
  bool cancelled = false;
  for (const json::Value& run : *runs) {
    const json::Value* flag = run.is_object() ? run.find("cancelled") : nullptr;
    if (flag == nullptr || !flag->is_bool() || !flag->as_bool()) continue;
    cancelled = true;
    const json::Value* hint = run.find("hint");
    const json::Value* error = run.find("error");
    const json::Value* message =
        error != nullptr && error->is_object() ? error->find("message") : nullptr;
    const json::Value* said = hint != nullptr && hint->is_string() ? hint : message;
    if (said == nullptr || !said->is_string()) continue;
    const json::Value* host = run.find("host");
    if (runs->size() > 1 && host != nullptr && host->is_string()) {
      note += fmt::format("; {}: {}", host->as_string(), said->as_string());
    } else {
      note += "; " + said->as_string();
    }
  }
  if (!cancelled) return std::nullopt;
  return note;
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Who asked for what: the record's fields known before the dispatch.
json::Value start_fields(const AuditRecord& rec) {
  json::Object o;
  o.insert("action", rec.action);
  if (rec.host) o.insert("host", *rec.host);
  if (rec.command) o.insert("command", *rec.command);
  if (rec.target) o.insert("target", *rec.target);
  if (rec.client_pid) o.insert("client_pid", *rec.client_pid);
  if (rec.client_cwd) o.insert("client_cwd", *rec.client_cwd);
  return json::Value(std::move(o));
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text) {
  if (text.size() <= kAuditTextBytes) return std::string(text);
  std::size_t cut = kAuditTextBytes;
  while (cut > 0 && !utf8_is_boundary(text, cut)) --cut;
  return fmt::format("{}…", text.substr(0, cut));
}

bool is_quiet_method(std::size_t method) {
  const std::string_view name = kRequestMethodNames[method];
  return name == "ping" || name == "daemon_status" || name == "session_screen" ||
         name == "session_peek" || name == "session_list" || name == "forward_list";
}

void summarize_request_for_audit(AuditRecord& rec, const Request& request) {
  auto host_only = [&rec](const std::string& host) { rec.host = host; };
  std::visit(Overload{
                 [&](const req::HostTest& p) { host_only(p.host); },
                 [&](const req::HostTrust& p) { host_only(p.host); },
                 [&](const req::KeyDeploy& p) { host_only(p.host); },
                 [&](const OpenParams& p) { host_only(p.host); },
                 [&](const req::FileLs& p) { host_only(p.host); },
                 [&](const req::FileStat& p) { host_only(p.host); },
                 [&](const req::Status& p) { host_only(p.host); },
                 [&](const req::Perf& p) { host_only(p.host); },
                 [&](const req::Diag& p) { host_only(p.host); },
                 [&](const req::Logs& p) { host_only(p.host); },
                 [&](const req::ForwardAdd& p) { host_only(p.host); },
                 [&](const ExecParams& p) {
                   rec.host = p.host;
                   rec.command = truncate_with_ellipsis(p.sudo ? "[sudo] " + p.command : p.command);
                 },
                 [&](const req::ExecStart& p) {
                   rec.host = p.params.host;
                   rec.target = p.id;
                 },
                 [&](const req::OperationStatus& p) { rec.target = p.id; },
                 [&](const req::OperationWait& p) { rec.target = p.id; },
                 [&](const req::OperationRead& p) { rec.target = p.id; },
                 [&](const req::OperationCancel& p) { rec.target = p.id; },
                 [&](const req::SessionRun& p) {
                   rec.command = truncate_with_ellipsis(p.command);
                   rec.target = p.id;
                 },
                 [&](const req::SessionSend& p) {
                   rec.command = describe_send(p);
                   rec.target = p.id;
                 },
                 [&](const JobStartParams& p) {
                   rec.host = p.host;
                   rec.command = truncate_with_ellipsis(p.command);
                 },
                 [&](const req::JobStatus& p) { rec.target = p.id; },
                 [&](const req::JobLogs& p) { rec.target = p.id; },
                 [&](const req::JobWait& p) { rec.target = p.id; },
                 [&](const req::JobKill& p) { rec.target = p.id; },
                 [&](const req::JobRm& p) { rec.target = p.id; },
                 [&](const req::JobPrune& p) { rec.host = p.host; },
                 [&](const req::FileRead& p) {
                   rec.host = p.host;
                   rec.target = p.path;
                 },
                 [&](const req::FileWrite& p) {
                   rec.host = p.host;
                   rec.target = p.path;
                 },
                 [&](const req::FileEdit& p) {
                   rec.host = p.host;
                   rec.target = p.path;
                 },
                 [&](const req::Copy& p) {
                   for (const Endpoint& e : p.srcs) {
                     if (e.host) {
                       rec.host = e.host;
                       break;
                     }
                   }
                   if (!rec.host) rec.host = p.dst.host;
                   std::string target;
                   for (const Endpoint& e : p.srcs) {
                     if (!target.empty()) target += ' ';
                     target += endpoint_text(e);
                   }
                   rec.target = fmt::format("{} -> {}", target, endpoint_text(p.dst));
                 },
                 [](const auto&) {},
             },
             request.params);
}

asio::awaitable<Result<json::Value>> Engine::handle_audited(std::shared_ptr<Engine> engine,
                                                            Request request, ClientInfo client) {
  const auto start = std::chrono::steady_clock::now();
  AuditRecord rec(std::string(request.method_name()), std::chrono::system_clock::now());
  rec.client_pid = client.client_pid;
  rec.client_cwd = std::move(client.client_cwd);
  summarize_request_for_audit(rec, request);
  // No session is ever live in this build, so session_run and session_send keep the
  // summary above.
  const bool quiet = is_quiet_method(request.method());
  // The records below are written when the request ends: a daemon that dies while a
  // command runs would leave no trace of a command that ran. This event says before
  // the dispatch what is about to be done, for every request that gets an audit line.
  if (!quiet) append_event("request_start", start_fields(rec));
  const bool exec = std::holds_alternative<ExecParams>(request.params);

  const std::size_t method = request.method();
  auto dispatching = dispatch(engine, std::move(request), std::move(client.gone));
  Result<json::Value> result = cancelled_error();
  bool aborted = false;
  try {
    result = co_await std::move(dispatching);
  } catch (const std::system_error& e) {
    // Asio's answer to a wait begun after the request's task was cancelled (a stop that
    // cut it off): the request ends here as cancelled, recorded and answered.
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = true;
  }
  if (!result.ok() && engine->cutting_off() && !is_daemon_stopped_error(result.error())) {
    // Only what the stop's cancel ended: a request that failed on its own just before
    // keeps its own answer, and so does one that said itself what the stop left of it.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (aborted || state.cancelled() != asio::cancellation_type::none ||
        is_cancelled_error(result.error()))
      result = request_cut_off_error(method, rec);
  }

  rec.duration_ms = whole_ms(std::chrono::steady_clock::now() - start);
  if (!result.ok()) {
    rec.ok = false;
    rec.error =
        fmt::format("{}: {}", error_code_display_name(result.error().code), result.error().message);
  } else {
    rec.exit_code = result_exit_code(*result);
    if (auto note = exec ? cancelled_exec_note(*result) : std::nullopt; note) {
      rec.ok = false;
      rec.error = std::move(note);
    }
  }

  json::Value fields = to_value(rec);
  // The last member takes the place of `ts`.
  fields.as_object().remove("ts");
  fields.as_object().insert("quiet", quiet);
  if (!result.ok()) fields.as_object().insert("error_code", error_code_name(result.error().code));
  append_event("request", std::move(fields));
  if (!quiet) append_audit_record(engine->ctx()->home, rec);
  co_return result;
}

}  // namespace vorn
