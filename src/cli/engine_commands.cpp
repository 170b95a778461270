/*
 * Runs the commands that are answered by the daemon. A handler turns parsed arguments into a
 * request, awaits the JSON answer, decodes or checks it where needed, prints it as JSON or text,
 * and returns the exit code or an error. Requests sent with request_running_daemon may come back
 * empty, which is treated as no daemon running; the others go through client_request. Stopping the
 * daemon is a sequence: a guard on open work, the shutdown request, a wait for the pipe and then
 * for the home, and under --force a kill when that does not work out.
 */
#include "cli/engine_commands.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/emit.hpp"
#include "cli/exec_text.hpp"
#include "cli/job_print.hpp"
#include "cli/list_text.hpp"
#include "cli/probe_print.hpp"
#include "cli/record_print.hpp"
#include "cli/value_parsers.hpp"
#include "client/client_request.hpp"
#include "client/client_round_trip.hpp"
#include "core/async/deadline_impl.hpp"
#include "core/base64.hpp"
#include "core/duration.hpp"
#include "core/file_text.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/describe.hpp"
#include "core/json/writer.hpp"
#include "core/random_id.hpp"
#include "engine/daemon/pipe.hpp"

namespace vorn {
namespace {

// Every request is named before it is awaited: g++ 12 destroys a temporary that owns
// memory twice when it is created inside a co_await expression.

using Outcome = Result<std::int64_t>;

Error unexpected(const json::Error& e) {
  return Error::internal("unexpected response: " + e.text());
}

// A missing member and one that is not a string both give the fallback, so a text line can still
// be printed from an incomplete answer.
std::string text_member(const json::Value& v, std::string_view key, std::string_view fallback) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string(fallback);
}

// The pid is printed as its JSON text, whatever its type, and as "null" when the member is absent.
std::string pid_text(const json::Value& ping) {
  const json::Value* pid = ping.find("pid");
  return pid != nullptr ? json::to_compact(*pid) : "null";
}

Result<ExecParams> exec_params(const cli::ExecArgs& a) {
  ExecParams p;
  p.host = a.host;
  // The words are joined by single spaces without quoting: `ls`, `-l`, `my dir` becomes `ls -l my
  // dir`, so the word boundaries are not part of the request.
  p.command = fmt::format("{}", fmt::join(a.command, " "));
  // Without a timeout argument the field keeps its default. A duration or an env pair that does
  // not parse returns from here, before anything has been sent.
  if (a.timeout) {
    VORN_ASSIGN(auto ms, parse_cli_duration(*a.timeout));
    p.timeout_ms = ms;
  }
  p.sudo = a.sudo;
  p.cwd = a.cwd;
  VORN_ASSIGN(auto env, parse_env_pairs(a.env, "--env"));
  p.env = std::move(env);
  VORN_ASSIGN(auto secrets, parse_env_pairs(a.env_secret, "--env-secret"));
  p.env_secrets = std::move(secrets);
  p.max_output = a.max_output;
  p.pty = a.pty;
  p.encoding = a.encoding;
  p.parallel = a.parallel;
  return p;
}

// The ExecResult list of an exec answer.
Result<std::vector<ExecResult>> exec_results(json::Value value) {
  auto list = list_from_value<ExecResult>(std::move(value));
  if (!list) return unexpected(list.error());
  return std::move(*list);
}

// What a failed exec_start tells its caller. A refusal (a bad value, an unknown host,
// no room for another operation) made no operation under the id, so naming it would
// send the caller after one that does not exist; any other failure may have come after
// the operation was made, and the caller looks before sending it again.
Error exec_start_failure(Error e, const std::string& id) {
  const bool refused =
      e.code == ErrorCode::kUsage || e.code == ErrorCode::kNotFound || e.code == ErrorCode::kBusy;
  if (!refused) {
    // The new error keeps the code and message, but this hint takes the place of one that e
    // already carried.
    return Error(e.code, std::move(e.message),
                 fmt::format("query `vorn operation status {0}` before retrying; reuse --id {0} "
                             "with identical arguments to avoid replay",
                             id));
  }
  // A refusal that brought its own hint keeps it; the general advice only fills a gap. Busy is
  // worded apart because the same request can succeed later, while the other two need a changed
  // one.
  if (!e.hint) {
    e.hint = e.code == ErrorCode::kBusy
                 ? "nothing was started; run it again later (`vorn operation list` shows the "
                   "operations still running)"
                 : "nothing was started; correct the request and run it again";
  }
  return e;
}

// Shared by the commands that print one operation. The request is held by reference across the
// await, so the caller must keep it alive until this coroutine ends; the callers here hold it in a
// named local of their own frame. The exit code is whatever print_operation_value returns.
asio::awaitable<Outcome> operation_value(ClientContext& ctx, bool json, const Request& request,
                                         bool waited) {
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request));
  VORN_CO_ASSIGN(auto printed, print_operation_value(json, value, waited));
  co_return printed;
}

}  // namespace

std::int64_t print_exec_results(bool json, std::span<const ExecResult> results) {
  // Formatted in JSON mode too, because the exit code comes from this text result.
  const ExecText text = format_exec_result(results);
  if (json) {
    std::string out;
    // One result is written as a bare object; any other number, zero included, is written as a
    // list. Scripts that read the JSON depend on this difference.
    if (results.size() == 1) {
      serialize_json(results.front(), out);
    } else {
      out = json::to_compact(list_to_value<ExecResult>(results));
    }
    emit_json_text(out);
  } else {
    print_console(text.stdout);
    eprint_console(text.stderr);
  }
  return text.exit_code;
}

Result<std::string> read_all_stdin(std::uint64_t limit) {
  std::string bytes;
  std::array<char, 65536> chunk{};
  // The test is made before each read and lets the size reach the limit, so input that is too long
  // comes back with more than limit bytes and not as an error. With a limit of 100000 and full
  // chunks, the loop stops at 131072 bytes; a caller that cares compares the size with the limit.
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(0, chunk.data(), chunk.size());
    // A signal can interrupt read before any byte arrives; that is no failure, and the read is
    // made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_io(errno);
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<std::uint64_t> parse_cli_duration(std::string_view text) {
  auto d = parse_duration(text);
  if (!d) return Error::usage(d.error());
  // The cast rounds toward zero, so a part below one millisecond is dropped.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
}

// Has three courses. With neither --no-wait nor --yield, one request runs the command and brings
// its results. Otherwise the command becomes an operation under an id: --no-wait prints the answer
// to the start, and --yield goes on to wait for the operation for the given time. If both are set,
// --yield decides.
asio::awaitable<Outcome> run_exec(ClientContext& ctx, bool json, cli::ExecArgs a) {
  // An id names an operation, and a foreground exec makes none. The check comes first so that a
  // wrong call ends before standard input is read.
  if (a.id && !a.no_wait && !a.yield_time) {
    co_return Error::usage("--id requires --no-wait or --yield");
  }
  std::optional<std::string> input;
  if (a.stdin_file) {
    // Three outcomes: a read error, an empty value for a file that does not exist, which is turned
    // into a not-found error here, or the bytes. When a file is named, standard input is not read
    // even if that flag is set as well.
    auto bytes = read_input_file_if_exists(*a.stdin_file);
    if (!bytes) co_return std::move(bytes).error();  // it names the file
    if (!*bytes) {
      co_return Error(ErrorCode::kNotFound,
                      fmt::format("{}: {}", *a.stdin_file, os_error_text(ENOENT)));
    }
    input = std::move(**bytes);
  } else if (a.stdin) {
    VORN_CO_ASSIGN(auto bytes, read_all_stdin());
    input = std::move(bytes);
  }
  VORN_CO_ASSIGN(auto params, exec_params(a));
  // Base64 carries arbitrary bytes through the JSON request. The test is on whether input was
  // given, not on its length: an empty file still sets the field, to an empty text.
  if (input) params.stdin_b64 = base64_encode(*input);

  if (!a.no_wait && !a.yield_time) {
    const Request request_0{std::move(params)};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_0));
    VORN_CO_ASSIGN(auto results, exec_results(std::move(value)));
    co_return print_exec_results(json, results);
  }
  // Parsed before the start request goes out, so a malformed duration leaves no operation running.
  std::optional<std::uint64_t> yield_ms;
  if (a.yield_time) {
    VORN_CO_ASSIGN(auto ms, parse_cli_duration(*a.yield_time));
    yield_ms = ms;
  }
  // The id is settled on this side before sending, so that it is known even when the answer to the
  // start is lost and can be named in the error's hint.
  const std::string id = a.id ? *a.id : random_id(16);
  const Request request_1{req::ExecStart{id, std::move(params)}};
  // Not unwrapped by the usual macro: a failure here has to pass through exec_start_failure, which
  // needs the id.
  auto started = co_await client_request(ctx, request_1);
  if (!started) co_return exec_start_failure(std::move(started).error(), id);
  if (!yield_ms) {
    VORN_CO_ASSIGN(auto printed, print_operation_value(json, *started, false));
    co_return printed;
  }
  const Request request_2{req::OperationWait{id, *yield_ms}};
  co_return co_await operation_value(ctx, json, request_2, true);
}

asio::awaitable<Outcome> run_operation(ClientContext& ctx, bool json,
                                       const cli::OperationCommand& cmd) {
  if (auto* s = std::get_if<cli::OpStatus>(&cmd)) {
    const Request request_3{req::OperationStatus{s->id}};
    co_return co_await operation_value(ctx, json, request_3, false);
  }
  if (auto* w = std::get_if<cli::OpWait>(&cmd)) {
    VORN_CO_ASSIGN(auto ms, parse_cli_duration(w->timeout));
    const Request request_4{req::OperationWait{w->id, ms}};
    co_return co_await operation_value(ctx, json, request_4, true);
  }
  if (auto* c = std::get_if<cli::OpCancel>(&cmd)) {
    const Request request_5{req::OperationCancel{c->id}};
    co_return co_await operation_value(ctx, json, request_5, false);
  }
  if (std::holds_alternative<cli::OpList>(cmd)) {
    const Request request_6{req::OperationList{}};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_6));
    // An answer that is not a list leaves this empty, and in text mode nothing is printed; JSON
    // mode prints the answer as it came.
    std::string text;
    if (const json::Array* list = value.if_array()) {
      for (const json::Value& e : *list) {
        const json::Value* unsaved = e.find("unsaved");
        const bool held = unsaved != nullptr && unsaved->is_bool() && unsaved->as_bool();
        text += fmt::format("{} {}{}\n", text_member(e, "id", "?"), text_member(e, "state", "?"),
                            held ? " (its record could not be written; the daemon holds it)" : "");
      }
    }
    emit_value_or_text(json, value, text);
    co_return 0;
  }
  // The last alternative is taken without a test. std::get throws if the command holds another
  // type, so a new kind of operation command needs its own branch above this line.
  const auto& r = std::get<cli::OpRead>(cmd);
  req::OperationRead read;
  read.id = r.id;
  read.host = r.host;
  read.stream = r.stream;
  read.offset = r.offset;
  read.limit = r.limit;
  const Request request_7{std::move(read)};
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_7));
  // The trailer tells the caller where the next read goes on. Text "abc" with next_offset 3 and
  // state "running" prints `abc`, then `[vorn next_offset=3 state=running]` on its own line; a
  // missing offset shows as null.
  const json::Value* next = value.find("next_offset");
  emit_value_or_text(
      json, value,
      fmt::format("{}\n[vorn next_offset={} state={}]\n", text_member(value, "text", ""),
                  next != nullptr ? json::to_compact(*next) : "null",
                  text_member(value, "state", "?")));
  co_return 0;
}

asio::awaitable<Outcome> run_status(ClientContext& ctx, bool json, const cli::Status& s) {
  const Request request_8{req::Status{s.host, s.only, s.top, s.sudo}};
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_8));
  // JSON mode passes the answer on undecoded; only the text report needs it to fit Status.
  if (json) {
    emit_json_text(json::to_compact(value));
    co_return 0;
  }
  auto report = [](const json::Value& v) -> Result<std::string> {
    // Decoding gets a copy, because the element is const here and still belongs to the answer.
    auto status = from_value<Status>(json::Value(v));
    if (!status) return unexpected(status.error());
    return format_status_report(*status);
  };
  if (const json::Array* list = value.if_array()) {
    std::string text;
    for (const json::Value& e : *list) {
      // An element that carries an error becomes one line of the report, and the remaining
      // elements are still shown with exit code 0. An element that does not decode ends the
      // command instead, with nothing printed, since the text goes out after the loop.
      if (const json::Value* err = e.find("error"); err != nullptr && e.is_object()) {
        text += fmt::format("error: {}\n\n", text_member(*err, "message", "?"));
        continue;
      }
      VORN_CO_ASSIGN(auto one, report(e));
      text += one + "\n";
    }
    print_console(text);
    co_return 0;
  }
  VORN_CO_ASSIGN(auto one, report(value));
  print_console(one);
  co_return 0;
}

asio::awaitable<Outcome> run_perf(ClientContext& ctx, bool json, const cli::Perf& p) {
  VORN_CO_ASSIGN(auto duration, parse_cli_duration(p.duration));
  VORN_CO_ASSIGN(auto interval, parse_cli_duration(p.interval));
  const Request request_9{req::Perf{p.host, duration, interval, p.series}};
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_9));
  // Decoded in both modes: the JSON printed is written again from the typed result, so a malformed
  // answer is an error under --json too.
  auto perf = from_value<PerfResult>(std::move(value));
  if (!perf) co_return unexpected(perf.error());
  emit_value_or_text(json, perf_to_value(*perf), format_perf(*perf));
  co_return 0;
}

asio::awaitable<Outcome> run_diag(ClientContext& ctx, bool json, const cli::Diag& d) {
  const Request request_10{req::Diag{d.host, d.sudo}};
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_10));
  emit_value_or_text(json, value, format_diag(value));
  co_return 0;
}

asio::awaitable<Outcome> run_logs(ClientContext& ctx, bool json, const cli::Logs& l) {
  // Naming both sources is refused before any request; naming neither is passed on to the daemon.
  if (l.unit && l.file) co_return Error::usage("use either --unit or --file");
  const Request request_11{req::Logs{l.host, l.unit, l.file, l.since, l.grep, l.priority, l.tail, l.sudo}};
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_11));
  auto result = from_value<ExecResult>(std::move(value));
  if (!result) co_return unexpected(result.error());
  // The answer has the shape of an exec result, so it is printed as a list of one: a bare object
  // in JSON, and an exit code taken from that result.
  co_return print_exec_results(json, std::span(&*result, 1));
}

asio::awaitable<Outcome> run_forward(ClientContext& ctx, bool json, const cli::ForwardCommand& cmd) {
  if (auto* add = std::get_if<cli::ForwardAdd>(&cmd)) {
    const Request request_12{req::ForwardAdd{add->host, add->local, add->remote, add->dynamic}};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_12));
    auto info = from_value<ForwardInfo>(std::move(value));
    if (!info) co_return unexpected(info.error());
    emit_value_or_text(json, to_value(*info), fmt::format("{}  {}\n", info->id, info->description));
    co_return 0;
  }
  if (auto* stop = std::get_if<cli::ForwardStop>(&cmd)) {
    const Request request_13{req::ForwardStop{stop->id}};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_13));
    emit_value_or_text(json, value, format_forward_stopped(stop->id, value));
    co_return 0;
  }
  const Request request_14{req::ForwardList{}};
  // Without a running daemon there can be no forwards, so the empty answer is shown as an empty
  // list and not as an error.
  VORN_CO_ASSIGN(auto value, co_await request_running_daemon(ctx, request_14));
  std::vector<ForwardInfo> forwards;
  if (value) {
    auto list = list_from_value<ForwardInfo>(std::move(*value));
    if (!list) co_return unexpected(list.error());
    forwards = std::move(*list);
  }
  std::string text = forwards.empty() ? "no active forwards\n" : "";
  for (const ForwardInfo& f : forwards) text += format_forward_line(f);
  emit_value_or_text(json, list_to_value<ForwardInfo>(forwards), text);
  co_return 0;
}

namespace {

// A shutdown would end other agents' work: refuse while operations run (also
// with --force) and, without --force, while other requests, plain sessions or
// forwards are open. A daemon whose status cannot be read does not stop the stop,
// but one that does not answer at all is that error: only --force ends it.
asio::awaitable<Result<void>> check_daemon_stop_allowed(ClientContext& ctx, std::string_view action,
                                                        bool force) {
  const Request request_15{req::DaemonStatus{}};
  auto status = co_await request_running_daemon(ctx, request_15);
  // This one error is handed back so that stop_daemon can choose between reporting it and killing
  // the daemon. The next line lets the stop go on after other errors, and when no daemon is
  // running.
  if (!status.ok() && is_daemon_not_answering_error(status.error())) co_return status.error();
  if (!status || !*status) co_return Result<void>{};
  const json::Value& s = **status;
  // Only an unsigned number above 0 blocks the stop; a missing member or one of another type
  // counts as no operations.
  if (const json::Value* ops = s.find("active_operations"); ops != nullptr && ops->is_u64() && ops->as_u64() > 0) {
    co_return Error(ErrorCode::kBusy,
                    "active operations must complete or be cancelled before stopping the daemon",
                    "use `vorn operation list`, then wait or cancel by id");
  }
  // What follows is skipped under --force. A check that must hold even then belongs above this
  // line.
  if (force) co_return Result<void>{};
  if (const json::Value* lost = s.find("held_records");
      lost != nullptr && lost->is_array() && !lost->as_array().empty()) {
    std::vector<std::string> texts;
    // Entries that are not strings still cause the refusal, since the list is not empty, but they
    // are not named in the message.
    for (const json::Value& e : lost->as_array()) {
      if (e.is_string()) texts.push_back(e.as_string());
    }
    co_return Error(ErrorCode::kBusy,
                    fmt::format("the daemon holds what it could not write into the home, which a "
                                "{} loses: {}",
                                action, fmt::join(texts, "; ")),
                    fmt::format("make room on the disk or give the folder back its access; the "
                                "daemon writes them again at its next housekeeping pass (`vorn "
                                "daemon status` shows what is left); `vorn daemon {} --force` "
                                "gives them up",
                                action));
  }
  if (const json::Value* n = s.find("requests_in_flight"); n != nullptr && n->is_u64() && n->as_u64() > 0) {
    co_return Error(ErrorCode::kBusy,
                    fmt::format("{} request(s) from other clients are still running (foreground exec, waits)",
                                n->as_u64()),
                    fmt::format("retry when they finish; `vorn daemon {} --force` cuts them off after a "
                                "10s grace period",
                                action));
  }
  const std::vector<std::string> sessions = nonpersistent_session_labels(s);
  std::vector<std::string> forwards;
  if (const json::Value* f = s.find("forwards"); f != nullptr && f->is_array()) {
    for (const json::Value& e : f->as_array()) forwards.push_back(session_label(e));
  }
  if (sessions.empty() && forwards.empty()) co_return Result<void>{};
  // Sessions a and b with forward c give "would close open sessions: a, b; forwards: c"; an empty
  // group is left out.
  std::vector<std::string> parts;
  if (!sessions.empty()) parts.push_back(fmt::format("sessions: {}", fmt::join(sessions, ", ")));
  if (!forwards.empty()) parts.push_back(fmt::format("forwards: {}", fmt::join(forwards, ", ")));
  co_return Error(ErrorCode::kBusy,
                  fmt::format("daemon {} would close open {} (possibly other agents')", action,
                              fmt::join(parts, "; ")),
                  fmt::format("to re-test a host use `vorn host test H` (always a new connection); to "
                              "drop one host's connection `vorn host disconnect H`; only if the user "
                              "agrees: `vorn daemon {} --force`",
                              action));
}

// How long a daemon that has closed its pipe may take to end: the requests its stop cut
// off end first, and a cancelled command's kill on its host takes up to 15 s. Under
// --force it is also how long the daemon may take to answer the stop's status request
// and its shutdown: one that answers other connections but not these is stuck.
constexpr auto kDaemonExitWait = std::chrono::seconds(20);

// The answer of a request under the bound --force sets, or none past it; without
// --force, the answer whenever it comes.
template <class T>
asio::awaitable<std::optional<T>> answer_within(asio::awaitable<T> asking, bool force) {
  if (!force) co_return co_await std::move(asking);
  // The time runs from this call, so the guard's status request and the shutdown request each get
  // the full 20 s.
  auto bounded =
      with_deadline(std::move(asking), std::chrono::steady_clock::now() + kDaemonExitWait);
  co_return co_await std::move(bounded);
}

// How a shutdown ended: the daemon was not running, it let go of the home, it did not
// answer in time, or it answered but did not end (its pipe stayed open, or its process
// stayed on). The last two come only under --force, which ends the daemon by its pid.
enum class ShutDown { kNotRunning, kStopped, kUnanswered, kNotEnded };

// Asks a running daemon to shut down and waits until it has let go of the home: its
// pipe gone, then its lock, which goes with the process (after its last write into the
// home).
asio::awaitable<Result<ShutDown>> shut_down_daemon(ClientContext& ctx,
                                                   std::string_view timeout_message, bool force) {
  const Request request_16{req::Shutdown{}};
  auto asking = request_running_daemon(ctx, request_16);
  auto bounded = answer_within(std::move(asking), force);
  auto answer = co_await std::move(bounded);
  // The answer is unwrapped in three layers, and the order counts: no value means the time ran
  // out, then an error of the request itself, then an empty result, which means no daemon was
  // running.
  if (!answer) co_return ShutDown::kUnanswered;
  if (!answer->ok()) co_return std::move(*answer).error();
  if (!answer->value()) co_return ShutDown::kNotRunning;
  // The caller's timeout message states this limit as "within 5s", so the two have to change
  // together.
  if (!co_await wait_for_pipe_gone(ctx.home, std::chrono::seconds(5))) {
    if (force) co_return ShutDown::kNotEnded;
    co_return Error(ErrorCode::kTimeout, std::string(timeout_message));
  }
  // A closed pipe is not enough: the old process may still write into the home. A restart pings
  // right after this, and the daemon that answers needs the home to be free.
  if (!co_await wait_for_home_released(ctx.home, kDaemonExitWait)) {
    if (force) co_return ShutDown::kNotEnded;
    co_return Error(ErrorCode::kTimeout,
                    fmt::format("the daemon closed its pipe but had not ended after {}s",
                                kDaemonExitWait.count()),
                    "see `vorn daemon logs`, and run the command again once it has ended");
  }
  co_return ShutDown::kStopped;
}

// The end of a forced stop: the daemon's process is killed by its pid, and the notice
// says why. True: a daemon was there to stop.
asio::awaitable<Result<bool>> kill_daemon(ClientContext& ctx, std::string_view why) {
  // A failed kill is returned as an error. The result is true even when no pid comes back; then
  // only the notice is left out.
  VORN_CO_ASSIGN(std::optional<unsigned> killed, co_await kill_daemon_not_answering(ctx.home));
  if (killed)
    eprint_console(fmt::format("[vorn] the daemon (pid {}) {}; it was killed\n", *killed, why));
  co_return true;
}

// The stop of `daemon stop` and `daemon restart`: the guard, then the shutdown. Under
// --force, the stop the user agreed to, a daemon that does not answer (stopped, stuck)
// or does not end once asked (a thread of it that never returns holds its stop up) is
// killed by its pid; without it, that error ends the command.
asio::awaitable<Result<bool>> stop_daemon(ClientContext& ctx, std::string_view action, bool force,
                                          std::string_view timeout_message) {
  // Under --force the bounded steps can add up to 20 s for the status, 20 s for the shutdown
  // answer, 5 s for the pipe and 20 s for the home, about 65 s before the kill.
  const std::string unanswered =
      fmt::format("did not answer its stop within {}s", kDaemonExitWait.count());
  const std::string not_ended =
      fmt::format("had not ended {}s after it was asked to stop", kDaemonExitWait.count());
  auto checking = check_daemon_stop_allowed(ctx, action, force);
  auto bounded = answer_within(std::move(checking), force);
  std::optional<Result<void>> allowed = co_await std::move(bounded);
  // No value can occur only under --force, because without it answer_within waits for the answer
  // however long it takes.
  if (!allowed) co_return co_await kill_daemon(ctx, unanswered);
  // A starting value only. It is read further down just when the guard allowed the stop, and by
  // then the shutdown has replaced it.
  Result<ShutDown> stopped = ShutDown::kNotRunning;
  if (allowed->ok()) {
    auto shutting = shut_down_daemon(ctx, timeout_message, force);
    stopped = co_await std::move(shutting);
    if (stopped.ok()) {
      switch (*stopped) {
        case ShutDown::kNotRunning:
          co_return false;
        case ShutDown::kStopped:
          co_return true;
        case ShutDown::kUnanswered:
          co_return co_await kill_daemon(ctx, unanswered);
        case ShutDown::kNotEnded:
          co_return co_await kill_daemon(ctx, not_ended);
      }
    }
    // Reached only when the shutdown returned an error, as the switch returns for each way it can
    // end. An error other than a daemon that does not answer ends the command even under --force.
    if (!is_daemon_not_answering_error(stopped.error())) co_return stopped.error();
  } else if (!is_daemon_not_answering_error(allowed->error())) {
    co_return allowed->error();
  }
  // Here the daemon did not answer, either at the guard or at the shutdown. If the guard had
  // passed, the error is the shutdown's; otherwise it is the guard's own.
  if (!force) co_return allowed->ok() ? stopped.error() : allowed->error();
  co_return co_await kill_daemon(ctx, "did not answer");
}

}  // namespace

asio::awaitable<Outcome> run_daemon_command(ClientContext& ctx, bool json,
                                            const cli::DaemonCommand& cmd) {
  if (std::holds_alternative<cli::DaemonStart>(cmd)) {
    // Starting has no request of its own. A ping through client_request has to be answered by a
    // daemon, so the pid is printed the same way whether it was running before or not.
    const Request request_17{req::Ping{}};
    VORN_CO_ASSIGN(auto ping, co_await client_request(ctx, request_17));
    emit_value_or_text(json, ping, fmt::format("daemon running (pid {})\n", pid_text(ping)));
    co_return 0;
  }
  if (auto* stop = std::get_if<cli::DaemonStop>(&cmd)) {
    // False means that no daemon was running. That is not a failure: the exit code is 0 and the
    // JSON is {"stopped":false}.
    VORN_CO_ASSIGN(auto stopped,
                   co_await stop_daemon(ctx, "stop", stop->force, "daemon did not stop within 5s"));
    json::Object o;
    o.insert("stopped", stopped);
    emit_value_or_text(json, json::Value(std::move(o)),
                       stopped ? "daemon stopped\n" : "daemon was not running\n");
    co_return 0;
  }
  if (auto* restart = std::get_if<cli::DaemonRestart>(&cmd)) {
    // Whether a daemon was running does not matter here, so the bool is dropped. An error, such as
    // a refusal by the guard, returns at this point, before the ping.
    VORN_CO_TRY(co_await stop_daemon(ctx, "restart", restart->force,
                                     "daemon did not stop within 5s; restart was not completed"));
    const Request request_18{req::Ping{}};
    VORN_CO_ASSIGN(auto ping, co_await client_request(ctx, request_18));
    emit_value_or_text(json, ping, fmt::format("daemon restarted (pid {})\n", pid_text(ping)));
    co_return 0;
  }
  const Request request_19{req::DaemonStatus{}};
  // status (logs and run are served before the engine is reached)
  VORN_CO_ASSIGN(auto status, co_await request_running_daemon(ctx, request_19));
  // A status question must not bring a daemon up, so its absence is an answer in itself:
  // {"running":false} with exit code 0.
  if (!status) {
    json::Object o;
    o.insert("running", false);
    emit_value_or_text(json, json::Value(std::move(o)),
                       "daemon not running (it starts automatically on demand)\n");
    co_return 0;
  }
  emit_value_or_text(json, *status, format_daemon_status(*status));
  co_return 0;
}

asio::awaitable<Outcome> run_key_deploy(ClientContext& ctx, bool json, const cli::KeyDeploy& d) {
  const Request request_20{req::KeyDeploy{d.host, d.key}};
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_20));
  // A member missing from the answer leaves a blank in the text, and the command still ends with
  // 0.
  emit_value_or_text(
      json, value,
      fmt::format("key {} installed on {} and verified ({})\n[hint] {}\n",
                  text_member(value, "key", ""), text_member(value, "host", ""),
                  text_member(value, "fingerprint", ""), text_member(value, "hint", "")));
  co_return 0;
}

namespace {

// job status, kill and wait: the status record, its text and the exit code.
Outcome print_job_status_value(bool json, const json::Value& value, bool for_wait) {
  // Decoded from a copy in both modes, because the exit code is worked out from the typed status.
  // The wait command passes for_wait as true, status and kill pass false, and job_exit_code
  // receives it.
  auto status = from_value<JobStatus>(json::Value(value));
  if (!status) return unexpected(status.error());
  if (json) {
    std::string out;
    serialize_json(*status, out);
    emit_json_text(out);
  } else {
    emit_text(format_job_header(*status, false));
  }
  return job_exit_code(*status, for_wait);
}

}  // namespace

asio::awaitable<Outcome> run_job_command(ClientContext& ctx, bool json, const cli::JobCommand& cmd) {
  if (auto* s = std::get_if<cli::JobStart>(&cmd)) {
    JobStartParams p;
    p.host = s->host;
    // Joined with single spaces and no quoting, in the same way as an exec command.
    p.command = fmt::format("{}", fmt::join(s->command, " "));
    p.name = s->name;
    p.cwd = s->cwd;
    p.sudo = s->sudo;
    VORN_CO_ASSIGN(auto env, parse_env_pairs(s->env, "--env"));
    p.env = std::move(env);
    VORN_CO_ASSIGN(auto secrets, parse_env_pairs(s->env_secret, "--env-secret"));
    p.env_secrets = std::move(secrets);
    const Request request_21{std::move(p)};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_21));
    auto status = from_value<JobStatus>(std::move(value));
    if (!status) co_return unexpected(status.error());
    // Quiet shortens the text to the bare id, ready to be passed to another job command. With
    // --json it has no effect, and the whole status is printed.
    if (s->quiet && !json) {
      emit_text(status->id + "\n");
    } else if (json) {
      std::string out;
      serialize_json(*status, out);
      emit_json_text(out);
    } else {
      emit_text(format_job_header(*status, true));
    }
    // A job that was started gives 0; its own outcome is reported by the status and wait commands.
    co_return 0;
  }
  if (auto* s = std::get_if<cli::JobStatusCmd>(&cmd)) {
    const Request request_22{req::JobStatus{s->id}};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_22));
    co_return print_job_status_value(json, value, false);
  }
  if (auto* k = std::get_if<cli::JobKill>(&cmd)) {
    const Request request_23{req::JobKill{k->id, k->signal}};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_23));
    co_return print_job_status_value(json, value, false);
  }
  if (auto* w = std::get_if<cli::JobWaitCmd>(&cmd)) {
    // Parsed before the request is built, so a bad timeout is reported without asking the daemon.
    VORN_CO_ASSIGN(auto ms, parse_cli_duration(w->timeout));
    const Request request_24{req::JobWait{w->id, ms, w->tail}};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_24));
    co_return print_job_status_value(json, value, true);
  }
  if (auto* l = std::get_if<cli::JobLogsCmd>(&cmd)) {
    const Request request_25{req::JobLogs{l->id, l->offset, l->tail, l->max_bytes}};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_25));
    // Both outputs are built from the decoded logs, so an answer that does not decode is an error
    // in JSON mode as well.
    VORN_CO_ASSIGN(auto logs, read_job_logs(value));
    emit_value_or_text(json, job_logs_to_value(logs), format_job_logs(logs));
    co_return 0;
  }
  if (auto* l = std::get_if<cli::JobListCmd>(&cmd)) {
    const Request request_26{req::JobList{l->host, l->all}};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_26));
    // Only the outer shape is checked here. The error is built by hand in the form that decoding
    // errors have, because the list is printed without being decoded into a type.
    if (!value.is_array())
      co_return unexpected(json::invalid_type(json::describe(value), "a sequence"));
    emit_value_or_text(json, value, format_job_list(value));
    co_return 0;
  }
  if (auto* r = std::get_if<cli::JobRmCmd>(&cmd)) {
    const Request request_27{req::JobRm{r->id}};
    VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_27));
    emit_value_or_text(json, value, format_job_rm(r->id, value));
    co_return 0;
  }
  // Taken without a test, so a new job command needs a branch above; otherwise std::get throws
  // here.
  const auto& p = std::get<cli::JobPruneCmd>(cmd);
  VORN_CO_ASSIGN(auto ms, parse_cli_duration(p.older_than));
  // The request takes whole seconds, and the division rounds down: 90500 ms is sent as 90, and 500
  // ms as 0.
  const Request request_28{req::JobPrune{p.host, ms / 1000}};
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request_28));
  emit_value_or_text(json, value, format_job_prune(value));
  co_return 0;
}

}  // namespace vorn
