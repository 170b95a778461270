// One exec request's command on one host. The order of the steps is what keeps a
// command from being sent twice: admission first (nothing costly before it), then
// the host's settings, secrets and command line, then the pooled connection; a run
// that failed before anything was sent (CONNECT) gets one fresh connection, and any
// failure after the exec request went out is final. The request's time limit bounds
// the host's whole time: its wait for a turn, the pooled connection, a replacement
// connect, the channel open and the run.

#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "core/async/cancel.hpp"
#include "core/async/deadline_impl.hpp"
#include "core/async/race_impl.hpp"
#include "core/async/sleep.hpp"
#include "core/duration.hpp"
#include "core/event_log.hpp"
#include "core/secure_memory.hpp"
#include "engine/engine.hpp"
#include "engine/exec/capture.hpp"
#include "engine/exec/exec.hpp"
#include "engine/exec/exec_result.hpp"
#include "engine/remote/engine_secrets.hpp"
#include "engine/request_cut_off.hpp"
#include "engine/ssh/connect.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "store/host_rules.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

struct ExecMetrics {
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> connect_ms;
  bool reconnected = false;
  // Raised as the exec request goes out (on the run's strand, read once the run is over).
  std::shared_ptr<std::atomic<bool>> sent = std::make_shared<std::atomic<bool>>(false);
};

std::uint64_t ms_since(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An optional text as a quoted, escaped literal, or None: keeps an absent value apart
// from every present one, and equal keys exactly for equal values.
std::string debug_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

// The per-host limit is per connection target, not per alias.
std::string target_key(const Host& h) {
  return fmt::format("{}@{}:{}:{}:{}", h.user, h.host, h.port, debug_text(h.jump),
                     debug_text(h.proxy_command));
}

Error cancelled_before_sent() { return Error::usage("cancelled before the command was sent"); }

std::string limit_text(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// The host's pooled connection (connecting, or replacing one given up), unless the
// request's deadline passes first. A connect of the host that failed since `queued`,
// while the command waited for its turn, is its failure too.
asio::awaitable<Result<PooledConn>> connection_by(Engine& engine, const Host& host,
                                                  Clock::time_point queued,
                                                  Clock::time_point deadline,
                                                  std::chrono::nanoseconds timeout) {
  auto getting = engine.pool()->get(host, queued);
  auto got = co_await with_deadline(std::move(getting), deadline);
  if (got) co_return std::move(*got);
  co_return make_error(ErrorCode::kTimeout,
                       "could not connect to {}@{}:{} within the {} time limit; the command was "
                       "not sent",
                       host.user, host.host, host.port, limit_text(timeout))
      .with_hint(fmt::format(
          "connecting counts toward the time limit: retry with a longer --timeout, or see what "
          "the connection does with `vorn host test {}`",
          host.alias));
}

// The time limit ran out while the command still waited for its turn on the host.
Error turn_timed_out(const std::string& alias, std::chrono::nanoseconds timeout) {
  return make_error(ErrorCode::kTimeout,
                    "the command waited for its turn on {} (exec_per_host, exec_concurrency) "
                    "until the {} time limit ran out; the command was not sent",
                    alias, limit_text(timeout))
      .with_hint(fmt::format(
          "the wait for a turn counts toward the time limit: retry with a longer --timeout, or "
          "once fewer commands run on {}",
          alias));
}

std::chrono::nanoseconds left_until(Clock::time_point deadline) {
  return std::max<std::chrono::nanoseconds>(deadline - Clock::now(), std::chrono::nanoseconds(0));
}

// The steps that hold the permit; it is given back when this returns, before the
// caller writes the event.
asio::awaitable<Result<ExecResult>> admitted_run(Engine& engine, const Host& host,
                                                 const ExecParams& params, const std::string& stdin,
                                                 const std::vector<std::string>& secret_values,
                                                 std::shared_ptr<OperationLive> operation,
                                                 ExecMetrics& m) {
  const LocalContext& ctx = *engine.ctx();
  const std::uint64_t max_output = params.max_output.value_or(ctx.config.max_output_bytes);
  std::uint64_t timeout_ms = 0;
  if (params.timeout_ms) {
    timeout_ms = *params.timeout_ms;
  } else if (__builtin_mul_overflow(ctx.config.exec_timeout_secs, 1000, &timeout_ms)) {
    timeout_ms = std::numeric_limits<std::uint64_t>::max();
  }
  const std::chrono::nanoseconds timeout = duration_from_ms(timeout_ms);

  const auto queued = Clock::now();
  // The time limit is the host's whole time: the wait for its turn (exec_per_host,
  // exec_concurrency) and for its connection count as the run does.
  const Clock::time_point deadline = queued + std::min(timeout, kLongestTimeout);
  ExecPermit permit;
  {
    auto acquiring = engine.limiter().acquire(target_key(host));
    auto cancel = wait_exec_cancel(operation);
    auto expiring = sleep_until(deadline);
    auto raced = race(std::move(acquiring), std::move(cancel), std::move(expiring));
    auto won = co_await std::move(raced);
    if (won.index() == 1) co_return cancelled_before_sent();
    if (won.index() == 2) co_return turn_timed_out(host.alias, timeout);
    auto& got = std::get<0>(won);
    if (!got.ok()) co_return std::move(got).error();
    permit = std::move(*got);
  }
  if (operation) operation->mark_admitted();
  m.queue_ms = ms_since(queued);

  VORN_CO_TRY(ensure_supported_config(host));

  SudoMode sudo = SudoMode::none();
  if (params.sudo && host.user != "root") {
    auto pw = co_await lookup_host_password(*engine.ctx(), host.alias);
    if (!pw.ok()) co_return std::move(pw).error();
    sudo = *pw ? SudoMode::with_password(std::move(**pw)) : SudoMode::without_password();
  }
  WrappedCommand wrapped;
  std::vector<std::string> masks;
  // Every copy of a secret this call made is wiped on every way out.
  struct Wipe {
    SudoMode& sudo;
    WrappedCommand& wrapped;
    std::vector<std::string>& masks;
    ~Wipe() {
      if (sudo.password) secure_wipe(*sudo.password);
      secure_wipe(wrapped.stdin);
      for (std::string& s : wrapped.secrets) secure_wipe(s);
      for (std::string& s : masks) secure_wipe(s);
    }
  } wipe{sudo, wrapped, masks};

  VORN_CO_ASSIGN(wrapped, wrap_shell_command(params.command, params.cwd, params.env,
                                             params.env_secrets, sudo, stdin, secret_values));

  masks = wrapped.secrets;
  if (!host.unsaved) {
    auto login = co_await lookup_login_password(*engine.ctx(), host.alias);
    if (!login.ok()) co_return std::move(login).error();
    if (*login) {
      masks.push_back(**login);
      secure_wipe(**login);
    }
  }
  const std::optional<std::string> encoding = params.encoding ? params.encoding : host.encoding;

  const auto connecting = Clock::now();
  // A live server answers a channel open at once; a pooled connection that leaves it
  // unanswered this long has stalled, and is given up while the time left still
  // allows a fresh connection.
  const std::chrono::nanoseconds answer_limit = std::min<std::chrono::nanoseconds>(
      std::chrono::seconds(connect_limit_secs(ctx.config)), std::min(timeout, kLongestTimeout) / 2);
  auto conn = co_await connection_by(engine, host, queued, deadline, timeout);
  if (!conn.ok()) co_return prefix_with_host(std::move(conn).error(), host.alias);
  m.connect_ms = ms_since(connecting);

  CaptureSpec capture{ctx.home,  host.alias, masks,
                      encoding,  max_output, ctx.config.output_file_max_bytes,
                      operation, m.sent};
  auto run = co_await run_on_channel(*conn, wrapped.command, wrapped.stdin, left_until(deadline),
                                     capture, sudo, params.pty, answer_limit);
  if (!run.ok() && run.error().code == ErrorCode::kConnect) {
    // Nothing reached the host: the pooled connection is presumed dead.
    m.reconnected = true;
    co_await engine.pool()->disconnect(host.alias);
    conn = co_await connection_by(engine, host, queued, deadline, timeout);
    if (!conn.ok()) co_return prefix_with_host(std::move(conn).error(), host.alias);
    run = co_await run_on_channel(*conn, wrapped.command, wrapped.stdin, left_until(deadline),
                                  capture, sudo, params.pty, answer_limit);
  }
  if (!run.ok()) co_return prefix_with_host(std::move(run).error(), host.alias);

  ExecResult result = finish_exec_result(host.alias, std::move(run).value(), masks, encoding,
                                         max_output, ctx.home, timeout);
  result.host_key = format_new_host_key_notice(**conn);
  if (operation) operation->record_host_state(host.alias, result.execution_state);
  co_return result;
}

json::Value exec_event(const Host& host, const ExecParams& params, Clock::time_point start,
                       const ExecMetrics& m, const Result<ExecResult>& outcome,
                       std::size_t slots_free, std::size_t admission_free) {
  auto opt = [](const std::optional<std::uint64_t>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  json::Object o;
  o.insert("host", host.alias);
  o.insert("sudo", params.sudo);
  o.insert("pty", params.pty);
  o.insert("ms", ms_since(start));
  o.insert("queue_ms", opt(m.queue_ms));
  o.insert("connect_ms", opt(m.connect_ms));
  o.insert("reconnected", m.reconnected);
  o.insert("exec_slots_free", slots_free);
  o.insert("admission_free", admission_free);
  // A run stopped by a cancel did not do what was asked, whatever it got back.
  o.insert("ok", outcome.ok() && !outcome->cancelled);
  if (!outcome.ok()) {
    o.insert("error_code", error_code_name(outcome.error().code));
    o.insert("error", outcome.error().message);
    return json::Value(std::move(o));
  }
  const ExecResult& r = *outcome;
  o.insert("run_ms", r.duration_ms);
  o.insert("exit_code", r.exit_code ? json::Value(*r.exit_code) : json::Value(nullptr));
  o.insert("signal", r.signal ? json::Value(*r.signal) : json::Value(nullptr));
  o.insert("state", r.cancelled ? std::string("cancelled") : r.execution_state);
  o.insert("timed_out", r.timed_out);
  o.insert("cancelled", r.cancelled);
  o.insert("killed", r.killed);
  o.insert("stdout_bytes", r.stdout.total_bytes);
  o.insert("stderr_bytes", r.stderr.total_bytes);
  o.insert("truncated", r.stdout.truncated || r.stderr.truncated);
  const std::optional<std::string>& capture_error =
      r.stdout.capture_error ? r.stdout.capture_error : r.stderr.capture_error;
  o.insert("capture_error", capture_error ? json::Value(*capture_error) : json::Value(nullptr));
  if (r.error) {
    o.insert("error_code", error_code_name(r.error->code));
    o.insert("error", r.error->message);
  }
  return json::Value(std::move(o));
}

}  // namespace

asio::awaitable<Result<ExecResult>> Engine::exec_host(Host host, const ExecParams& params,
                                                      const std::string& stdin,
                                                      const std::vector<std::string>& secret_values,
                                                      std::shared_ptr<OperationLive> operation) {
  const auto start = Clock::now();
  ExecMetrics m;
  Result<ExecResult> outcome = cancelled_error();
  bool aborted = false;
  try {
    outcome = co_await admitted_run(*this, host, params, stdin, secret_values, operation, m);
  } catch (const std::system_error& e) {
    // A wait begun after a stop cancelled the request (see handle_audited).
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = true;
  }
  if (!outcome.ok() && cutting_off()) {
    // A stop cut the run off, or closed its operation before the command went out: the
    // event, the answer and the records all say whether the command went out, not how
    // the stop reached the run.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (aborted || state.cancelled() != asio::cancellation_type::none ||
        is_cancelled_error(outcome.error()) || (operation && operation->closed_unsent()))
      outcome = exec_cut_off_error(host.alias, m.sent->load());
  }
  append_event("exec", exec_event(host, params, start, m, outcome, limiter_.slots_free(),
                                  limiter_.admission_free()));
  co_return outcome;
}

}  // namespace vorn
