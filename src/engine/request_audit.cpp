#include "engine/request_audit.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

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

const std::string* text_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

bool flag_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// A run's error in the form the record gives a request's own: "Name: message".
std::optional<std::string> run_error_text(const json::Value& run) {
  const json::Value* error = run.find("error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  const std::string* code = text_member(*error, "code");
  const std::string* message = text_member(*error, "message");
  const std::optional<ErrorCode> known = code ? error_code_from_name(*code) : std::nullopt;
  return fmt::format("{}: {}", error_code_display_name(known.value_or(ErrorCode::kInternal)),
                     message ? *message : "");
}

bool output_lost_in(const json::Value& run, std::string_view stream) {
  const json::Value* s = run.find(stream);
  return s != nullptr && s->is_object() && flag_member(*s, "truncated") &&
         text_member(*s, "capture_error") != nullptr;
}

// What became of a run that vorn ended or lost track of, in the answer's own words: a
// time limit, a lost connection or other error of vorn's, lost output, an outcome nobody
// knows. None when the command ended on its own, whatever its exit code.
std::optional<std::string> run_failure(const json::Value& run) {
  if (auto error = run_error_text(run)) return error;
  const std::string* hint = text_member(run, "hint");
  if (flag_member(run, "timed_out")) {
    return fmt::format("Timeout: {}", hint ? *hint : "the command's time limit ran out");
  }
  if (output_lost_in(run, "stdout") || output_lost_in(run, "stderr")) {
    return fmt::format("Io: {}", hint ? *hint : "output is incomplete");
  }
  const std::string* state = text_member(run, "execution_state");
  if (state != nullptr && *state == "unknown") {
    return std::string("Remote: no exit status came back; what the command did is unknown");
  }
  return std::nullopt;
}

std::string run_end(const json::Value& run) {
  if (auto code = integer_exit_code(run)) return fmt::format("exit {}", *code);
  if (const std::string* signal = text_member(run, "signal")) return "signal " + *signal;
  return "exit none";
}

// An exec (or logs) answer that is not what its command alone made of it: the record's
// error. A cancel (its client went away) leads with "state=cancelled" and what each
// cancelled run's answer said of it (whether its command was stopped); every other run
// vorn ended, lost or cut off says what became of it. With several hosts each is named
// with its fate, a run that ended on its own with its exit code. None when every run
// ended on its own.
std::optional<std::string> exec_failure_note(const json::Value& v) {
  std::span<const json::Value> runs;
  if (const json::Array* a = v.if_array()) {
    runs = std::span<const json::Value>(a->data(), a->size());
  } else if (v.is_object()) {
    runs = std::span<const json::Value>(&v, 1);
  }
  bool failed = false, cancelled = false;
  std::string note;
  for (const json::Value& run : runs) {
    if (!run.is_object()) continue;
    std::string fate;
    if (flag_member(run, "cancelled")) {
      cancelled = failed = true;
      const json::Value* error = run.find("error");
      const std::string* message =
          error != nullptr && error->is_object() ? text_member(*error, "message") : nullptr;
      const std::string* hint = text_member(run, "hint");
      fate = hint ? *hint : message ? *message : "cancelled";
    } else if (auto failure = run_failure(run)) {
      failed = true;
      fate = std::move(*failure);
    } else {
      fate = run_end(run);
    }
    const std::string* host = text_member(run, "host");
    if (!note.empty()) note += "; ";
    note += runs.size() > 1 && host ? fmt::format("{}: {}", *host, fate) : fate;
  }
  if (!failed) return std::nullopt;
  return cancelled ? "state=cancelled; " + note : note;
}

// The answers below say what a session, a job or an operation had become when the request
// answered. Only what vorn ended, lost or gave up waiting for counts: a command's or a
// job's own exit code is no failure, nor a command still running when the request did
// not wait for its end (a read, a send, a wait whose pattern came first).

// An observation of a session: its connection lost, or the wait's limit ran out.
std::optional<std::string> observation_failure(const json::Value& o) {
  if (!o.is_object()) return std::nullopt;
  const std::string* hint = text_member(o, "hint");
  const std::string* state = text_member(o, "state");
  if (state != nullptr && *state == "disconnected") {
    const std::string* session = text_member(o, "session");
    return fmt::format("Connect: session {} lost its connection{}", session ? *session : "",
                       hint ? "; " + *hint : "");
  }
  if (flag_member(o, "timed_out")) {
    return fmt::format("Timeout: {}", hint ? *hint : "the time limit ran out");
  }
  return std::nullopt;
}

// An expect whose pattern was not seen; one that saw it succeeded, whatever came after.
std::optional<std::string> expect_failure(const json::Value& o) {
  if (!o.is_object() || flag_member(o, "matched")) return std::nullopt;
  if (auto failure = observation_failure(o)) return failure;
  const std::string* hint = text_member(o, "hint");
  return fmt::format("Timeout: {}", hint ? *hint : "the pattern was not seen");
}

// A job waited for that did not end on its own with an exit code.
std::optional<std::string> job_wait_failure(const json::Value& s) {
  const std::string* state = s.is_object() ? text_member(s, "state") : nullptr;
  if (state == nullptr) return std::nullopt;
  const std::string* hint = text_member(s, "hint");
  if (*state == "running") {
    return fmt::format("Timeout: {}",
                       hint ? *hint : "the job was still running when the wait's limit ran out");
  }
  if (*state == "killed") {
    return fmt::format("state=killed; {}",
                       hint ? *hint : "the job was killed (`vorn job kill`) before it ended");
  }
  if (*state == "lost" || !integer_exit_code(s)) {
    return fmt::format("Remote: {}", hint ? *hint
                                          : "the host no longer knows the job (rebooted, files "
                                            "removed); what it did is unknown");
  }
  return std::nullopt;
}

// An operation waited for: still under way when the wait's limit ran out, or ended with
// an error, an outcome nobody knows, or runs that vorn ended or lost (as an exec's).
std::optional<std::string> operation_wait_failure(const json::Value& r) {
  const std::string* state = r.is_object() ? text_member(r, "state") : nullptr;
  if (state == nullptr) return std::nullopt;
  if (*state == "queued" || *state == "running") {
    return fmt::format("Timeout: the operation was still {} when the wait's limit ran out", *state);
  }
  if (auto error = run_error_text(r)) return error;
  if (const json::Value* result = r.find("result"); result != nullptr && result->is_array()) {
    if (auto note = exec_failure_note(*result)) return note;
  }
  if (*state != "completed") return "state=" + *state;
  return std::nullopt;
}

// A listing over several hosts (status, job list) with rows of hosts that could not be
// asked: each error once, with its host where the row names one.
std::optional<std::string> host_rows_failure(const json::Value& v) {
  const json::Array* rows = v.if_array();
  if (rows == nullptr) return std::nullopt;
  std::vector<std::string> notes;
  for (const json::Value& row : *rows) {
    auto error = row.is_object() ? run_error_text(row) : std::nullopt;
    if (!error) continue;
    const std::string* host = text_member(row, "host");
    std::string note = host ? fmt::format("{}: {}", *host, *error) : std::move(*error);
    if (std::find(notes.begin(), notes.end(), note) == notes.end())
      notes.push_back(std::move(note));
  }
  if (notes.empty()) return std::nullopt;
  std::string out;
  for (const std::string& n : notes) out += (out.empty() ? "" : "; ") + n;
  return out;
}

using FailureNote = std::optional<std::string> (*)(const json::Value&);

// The methods whose value answers may tell of one of vorn's own failures, and how to read
// each; every other value answer is a success.
constexpr std::pair<std::string_view, FailureNote> kFailureNotes[] = {
    {"exec", exec_failure_note},
    {"logs", exec_failure_note},
    {"operation_wait", operation_wait_failure},
    {"session_open", observation_failure},
    {"session_run", observation_failure},
    {"session_send", observation_failure},
    {"session_read", observation_failure},
    {"session_expect", expect_failure},
    {"job_wait", job_wait_failure},
    {"job_list", host_rows_failure},
    {"status", host_rows_failure},
};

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

std::optional<std::string> value_failure_note(std::size_t method, const json::Value& answer,
                                              bool background_run) {
  const std::string_view name = kRequestMethodNames[method];
  if (background_run && name == "session_run") {
    // Only a lost connection: the limit is what such a run asks for.
    const std::string* state = answer.is_object() ? text_member(answer, "state") : nullptr;
    if (state == nullptr || *state != "disconnected") return std::nullopt;
  }
  for (const auto& [m, note] : kFailureNotes) {
    if (m == name) return note(answer);
  }
  return std::nullopt;
}

bool is_background_run(const Request& request) {
  constexpr std::uint64_t kBackgroundRunMs = 1000;  // what the command line sends for it
  const auto* run = std::get_if<req::SessionRun>(&request.params);
  return run != nullptr && run->timeout_ms == kBackgroundRunMs;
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
  const std::size_t method = request.method();
  const bool background_run = is_background_run(request);
  Result<json::Value> result = cancelled_error();
  bool aborted = false;
  // What a request does on a host must leave its line: one whose line could not be
  // written is not run. A stop is let through, so that a daemon can always be stopped.
  Result<void> recordable = ok_result();
  if (!quiet && !std::holds_alternative<req::Shutdown>(request.params)) {
    recordable = check_audit_log_writable(engine->ctx()->home);
  }
  if (!recordable.ok()) {
    result = std::move(recordable).error();
  } else {
    auto dispatching = dispatch(engine, std::move(request), std::move(client.gone));
    try {
      result = co_await std::move(dispatching);
    } catch (const std::system_error& e) {
      // Asio's answer to a wait begun after the request's task was cancelled (a stop that
      // cut it off): the request ends here as cancelled, recorded and answered.
      if (e.code() != asio::error::operation_aborted) throw;
      aborted = true;
    }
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
    if (auto note = value_failure_note(method, *result, background_run)) {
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
