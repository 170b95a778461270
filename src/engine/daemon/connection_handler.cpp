#include "engine/daemon/connection_handler.hpp"

#include <array>

#include <fmt/format.h>

#include "core/async/deadline_impl.hpp"
#include "core/async/task_group.hpp"
#include "core/ipc/envelope.hpp"
#include "core/json/parse.hpp"
#include "core/version.hpp"
#include "engine/daemon/daemon_engine.hpp"
#include "engine/daemon/daemon_log.hpp"
#include "engine/daemon/daemon_state.hpp"
#include "engine/daemon/pipe.hpp"
#include "engine/exec/operation_live.hpp"
#include "os/unique_fd.hpp"

namespace vorn {
namespace {

constexpr std::size_t kPing = 0;
constexpr std::size_t kShutdown = 1;

// Equal length first, then every byte: the time taken does not tell where a guess
// went wrong.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Counted requests move the activity clock at their start and their end.
void note_activity(DaemonActivity& a) { a.last_activity.store(a.seconds_since_start()); }

// A line that is no envelope: a client of another build may speak of a method this
// build does not know.
Error undecodable_request(const json::Error& e, std::string_view line, std::string_view mine,
                          DaemonEngine& engine) {
  auto value = json::parse_value(line);
  if (value.ok()) {
    const json::Value* version = value->find("version");
    if (version != nullptr && version->is_string() && version->as_string() != mine) {
      std::uint64_t sessions = engine.live_sessions();
      std::uint64_t forwards = engine.held_forwards();
      return Error(ErrorCode::kDaemon,
                   fmt::format("the running daemon ({}) is another build than this vorn ({}) and "
                               "does not know this request: {}",
                               mine, version->as_string(), e.text()),
                   fmt::format("`vorn daemon restart` loads this build but closes {} session(s) "
                               "and {} forward(s) other agents may use",
                               sessions, forwards));
    }
  }
  return Error::usage(fmt::format("bad request: {}", e.text()));
}

std::string reply_line(Response response) {
  std::string line;
  serialize_json(response, line);
  return line;
}

constexpr auto kBusyWriteLimit = std::chrono::milliseconds(100);

Response timed_out() {
  return Response{Error(ErrorCode::kTimeout, "daemon request read timed out")};
}

// A client sends nothing after its request line: the end of its stream while the
// request is served means it is gone (interrupted, killed), and nobody will read the
// answer. The watch reads through a descriptor of its own, so that it holds nothing
// of the handler's connection however it ends.
asio::awaitable<void> watch_client(os::UniqueFd fd, std::shared_ptr<OperationLive> gone) {
  PipeConnection conn(co_await asio::this_coro::executor, std::move(fd));
  std::array<char, 256> buf;
  for (;;) {
    auto n = co_await conn.read_some(buf);
    if (!n.ok()) co_return;  // the watch ends (cancelled with the request's end)
    if (*n == 0) break;
  }
  gone->cancel();
}

}  // namespace

Error daemon_capacity_error() {
  return Error(ErrorCode::kBusy, "daemon request capacity exhausted; request was not dispatched");
}

bool is_daemon_capacity_error(const Error& e) {
  return e.code == ErrorCode::kBusy &&
         e.message == "daemon request capacity exhausted; request was not dispatched";
}

asio::awaitable<void> refuse_undispatched(PipeConnection& conn, Error why) {
  std::string line = reply_line(Response{std::move(why)});
  auto writing = ipc_write_all(conn, line);
  co_await with_deadline(std::move(writing), std::chrono::steady_clock::now() + kBusyWriteLimit);
}

VersionRule version_rule(bool observer, bool busy, bool same_protocol) {
  if (observer) return same_protocol ? VersionRule::kServe : VersionRule::kMismatch;
  if (!busy) return VersionRule::kMismatch;
  return same_protocol ? VersionRule::kServeMarked : VersionRule::kBusyOtherProtocol;
}

Result<Envelope> read_request_line(std::string_view line, std::string_view mine,
                                   DaemonEngine& engine) {
  auto envelope = envelope_from_line(line);
  if (!envelope.ok()) return undecodable_request(envelope.error(), line, mine, engine);
  return std::move(envelope).value();
}

Result<std::optional<std::string>> admit_request(const Envelope& e, std::string_view token,
                                                 std::string_view mine, bool concurrent,
                                                 DaemonEngine& engine) {
  if (!same_token(e.token, token)) return Error(ErrorCode::kDaemon, "invalid daemon token");
  std::size_t method = e.request.method();
  if (e.version == mine || method == kPing || method == kShutdown) {
    return std::optional<std::string>();
  }
  std::uint64_t sessions = engine.live_sessions();
  std::uint64_t forwards = engine.held_forwards();
  bool busy = sessions > 0 || forwards > 0 || concurrent || engine.active_operations() > 0;
  switch (version_rule(e.observer, busy, same_protocol_version(e.version, mine))) {
    case VersionRule::kServe:
      break;
    case VersionRule::kServeMarked:
      return std::optional<std::string>(std::string(mine));
    case VersionRule::kMismatch:
      return Error(ErrorCode::kDaemon,
                   fmt::format("version mismatch: daemon {} vs client {}", mine, e.version));
    case VersionRule::kBusyOtherProtocol:
      return Error(
          ErrorCode::kDaemon,
          fmt::format("the running daemon ({}) speaks another protocol than this vorn ({}) "
                      "and is busy: {} session(s), {} forward(s)",
                      mine, e.version, sessions, forwards),
          fmt::format("`vorn daemon restart` closes those {} session(s) and {} forward(s) "
                      "(other agents may be using them); or keep using the vorn build that "
                      "started the daemon",
                      sessions, forwards));
  }
  return std::optional<std::string>();
}

asio::awaitable<void> handle_daemon_connection(std::string token, DataHome home,
                                               std::shared_ptr<DaemonActivity> activity,
                                               SemaphorePermit permit, bool silent,
                                               PipeConnection conn,
                                               std::shared_ptr<DaemonEngine> engine) {
  // Awaitables are named before they are awaited: g++ 12 destroys temporaries of a
  // co_await expression twice.
  if (silent) {
    auto waiting = conn.wait_readable();
    auto first = co_await with_deadline(std::move(waiting),
                                        std::chrono::steady_clock::now() + kDaemonReadLimit);
    if (!first) {
      std::string out = reply_line(timed_out());
      (void)co_await ipc_write_all(conn, out);  // a refusal the client may not read
      co_return;
    }
    // A close counts as a byte here: the read below finds the empty line.
    auto serving = activity->request_capacity.try_acquire();
    if (!serving) {
      co_await refuse_undispatched(conn, daemon_capacity_error());
      co_return;
    }
    permit = std::move(*serving);
  }
  // A silent client cannot hold a permit for long; one whose line keeps coming (a
  // large file write) is read however long it takes.
  std::string prefix = envelope_prefix(token);
  auto reading = read_ipc_line_steady(conn, prefix, kDaemonReadLimit);
  auto read = co_await std::move(reading);
  if (!read) {
    std::string out = reply_line(timed_out());
    (void)co_await ipc_write_all(conn, out);
    co_return;
  }
  if (!read->ok()) {
    std::string out = reply_line(Response{std::move(*read).error()});
    (void)co_await ipc_write_all(conn, out);
    co_return;
  }
  std::string line = std::move(*read).value();
  if (line.empty()) co_return;

  const std::string mine = build_version();
  auto envelope = read_request_line(line, mine, *engine);
  bool counted = !envelope.ok() || !envelope->observer;

  bool concurrent = false;
  if (counted) {
    note_activity(*activity);
    concurrent = activity->active_requests.fetch_add(1) + 1 >= 2;
  } else {
    concurrent = activity->active_requests.load() >= 2;
  }

  std::optional<std::string> marked;
  std::optional<Error> refusal;
  if (!envelope.ok()) {
    refusal = envelope.error();
  } else if (auto admitted = admit_request(*envelope, token, mine, concurrent, *engine);
             !admitted.ok()) {
    refusal = std::move(admitted).error();
  } else {
    marked = std::move(*admitted);
  }

  Response response;
  bool client_left = false;
  if (refusal) {
    response.body = std::move(*refusal);
  } else {
    Envelope& e = *envelope;
    auto gone = std::make_shared<OperationLive>();
    TaskGroup watch(co_await asio::this_coro::executor);
    // Only a foreground exec and a session send (its keys still to be typed) stop when
    // their client goes; other requests finish what they started (a half-done write or
    // copy is worse than one done).
    if (std::holds_alternative<ExecParams>(e.request.params) ||
        std::holds_alternative<req::SessionSend>(e.request.params)) {
      std::error_code ec;
      if (os::UniqueFd own = os::dup_fd(conn.native_handle(), ec); !ec) {
        watch.spawn([fd = std::make_shared<os::UniqueFd>(std::move(own)), gone]() {
          return watch_client(std::move(*fd), gone);
        });
      }
    }
    auto serving =
        engine->handle(std::move(e.request), e.client_pid, std::move(e.client_cwd), gone);
    auto result = co_await std::move(serving);
    // A stop that cut the request off cancelled this task as well: the answer, which
    // says what became of the request, is written all the same.
    co_await asio::this_coro::reset_cancellation_state();
    watch.cancel();
    (void)co_await watch.wait();
    client_left = gone->cancelled();
    if (result.ok()) {
      response.body = Response::Ok{std::move(result).value(), std::move(marked)};
    } else {
      response.body = std::move(result).error();
    }
  }
  if (counted) {
    activity->active_requests.fetch_sub(1);
    note_activity(*activity);
  }

  // Nobody reads the answer of a client that hung up: writing it only logs a failure.
  if (client_left) co_return;
  std::string out = reply_line(std::move(response));
  auto written = co_await ipc_write_all(conn, out);
  if (!written.ok()) {
    daemon_log(home, fmt::format("write response failed: {}", error_display_text(written.error())));
  }
  permit.release();
}

}  // namespace vorn
