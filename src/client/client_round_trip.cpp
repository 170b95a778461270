#include "client/client_round_trip.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/async/cancel.hpp"
#include "core/async/deadline_impl.hpp"
#include "core/async/race_impl.hpp"
#include "core/async/sleep.hpp"
#include "core/digest.hpp"
#include "core/file_error.hpp"
#include "core/file_text.hpp"
#include "core/hex.hpp"
#include "core/ipc/envelope.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "engine/copy/transfer.hpp"
#include "engine/daemon/pipe.hpp"
#include "engine/exec/exec.hpp"
#include "os/child_process.hpp"
#include "os/current_process.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

using Kind = RoundTripError::Kind;
using Clock = std::chrono::steady_clock;

// How long a reply may take before the client asks whether the daemon still serves,
// how long that question may go unanswered, and how rare the question grows while a
// long request runs. A daemon that is still starting (listening, its engine not yet
// serving) takes its connections late on a loaded machine: the probe waits as long as
// a start may take. One the system has stopped is told at once by its process state.
constexpr auto kReplyPatience = std::chrono::seconds(1);
constexpr auto kStoppedWait = std::chrono::seconds(2);
constexpr auto kProbeWait = std::chrono::seconds(10);
constexpr auto kProbeEveryMax = std::chrono::seconds(30);

RoundTripError failed(Error e) { return RoundTripError{Kind::kFailed, std::move(e)}; }

// What a request that reached a daemon may have done there before the daemon closed or
// fell silent, and how to find out: a caller that retries blindly runs a command twice.
// None for requests that only look.
struct MayHaveDone {
  std::string done;  // after "; "
  std::string hint;  // the next step before trying again
};

std::optional<MayHaveDone> may_have_done(const Request& request, bool closed) {
  return std::visit(
      [closed](const auto& p) -> std::optional<MayHaveDone> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ExecParams>) {
          return MayHaveDone{"the command may have run",
                             closed ? std::string(kSentHint)
                                    : "check the command's effects before running it again"};
        } else if constexpr (std::is_same_v<P, req::ExecStart>) {
          return MayHaveDone{
              fmt::format("the command may have run (operation {})", p.id),
              fmt::format("`vorn operation status {}` (vorn_operation status) tells what the "
                          "daemon recorded; check the command's effects before running it again",
                          p.id)};
        } else if constexpr (std::is_same_v<P, req::SessionRun>) {
          return MayHaveDone{
              fmt::format("the command may have been typed in session {}", p.id),
              fmt::format("read the session (`vorn session read {}`) before running it again",
                          p.id)};
        } else if constexpr (std::is_same_v<P, req::SessionSend>) {
          return MayHaveDone{
              fmt::format("the input may have been typed in session {}", p.id),
              fmt::format("read the session (`vorn session read {}`) before sending it again",
                          p.id)};
        } else if constexpr (std::is_same_v<P, OpenParams>) {
          return MayHaveDone{"the session may have been opened",
                             "`vorn session list` shows it; close it or use it rather than "
                             "opening another"};
        } else if constexpr (std::is_same_v<P, JobStartParams>) {
          return MayHaveDone{
              fmt::format("the job may have started on {}", p.host),
              fmt::format("`vorn job list {}` shows it; check before starting it again", p.host)};
        } else if constexpr (std::is_same_v<P, req::FileWrite> ||
                             std::is_same_v<P, req::FileEdit>) {
          return MayHaveDone{
              fmt::format("{}:{} may have been written", p.host, p.path),
              fmt::format("read it back (`vorn file read {} {}`) before writing it again",
                          p.host, p.path)};
        } else if constexpr (std::is_same_v<P, req::Copy>) {
          return MayHaveDone{closed ? "the copy did not finish" : "the copy may not have finished",
                             std::string(kCopyAgainHint)};
        } else {
          return std::nullopt;
        }
      },
      request.params);
}

// A daemon that closes without a reply was killed or crashed while it served the
// request: whatever the request had done by then stays done.
Error closed_without_reply(const Request& request) {
  constexpr std::string_view kClosed = "daemon closed the connection without replying";
  if (std::optional<MayHaveDone> done = may_have_done(request, true)) {
    return Error(ErrorCode::kDaemon, fmt::format("{}; {}", kClosed, done->done),
                 std::move(done->hint));
  }
  return Error(ErrorCode::kDaemon, std::string(kClosed));
}

}  // namespace

std::optional<std::string> client_working_folder() {
  std::error_code ec;
  std::string cwd = os::current_dir(ec);
  if (ec) return std::nullopt;
  return utf8_lossy(cwd);
}

std::optional<std::string> read_daemon_token(const DataHome& home) {
  auto text = read_file_if_exists(home.daemon_token_path());
  if (!text.ok() || !text->has_value()) return std::nullopt;
  auto trimmed = trim_unicode_whitespace(**text);
  if (!trimmed) return std::nullopt;
  return std::string(*trimmed);
}

void warn_other_build_once(const DataHome& home, std::string_view daemon_version) {
  std::string mine = build_version();
  Sha256 digest = sha256(fmt::format("{}|{}", daemon_version, mine));
  std::string marker = home.run_dir() + "/warned-" + hex_lower(digest.data(), 6);
  std::error_code ec;
  os::File f = os::File::create_new(marker, ec);
  if (ec) return;
  f.close(ec);
  std::string notice = fmt::format(
      "[vorn] served by a running daemon of another build ({}; this is {}), kept because it "
      "has open sessions/forwards; changes in this build apply after `vorn daemon restart` "
      "(closes them)\n",
      daemon_version, mine);
  std::fwrite(notice.data(), 1, notice.size(), stderr);
}

namespace {

// The request and its reply, without a bound: the caller races it against the daemon's
// silence.
asio::awaitable<Result<json::Value, RoundTripError>> exchange(const DataHome& home,
                                                              const Request& request,
                                                              bool observer) {
  auto opened = co_await open_pipe_client(home);
  if (!opened.ok()) {
    const PipeOpenError& e = opened.error();
    if (e.kind == PipeOpenError::Kind::kPermission) {
      co_return failed(Error(ErrorCode::kDaemon, e.text,
                             e.hint.value_or("another account holds vorn's pipe name; stop that "
                                             "process, or use a separate home (--home / "
                                             "VORN_HOME)")));
    }
    if (e.kind == PipeOpenError::Kind::kNoDaemon) co_return RoundTripError{Kind::kDaemonUnreachable, {}};
    co_return failed(Error(ErrorCode::kDaemon, e.text));
  }
  PipeConnection conn = std::move(opened).value();

  std::optional<std::string> token = read_daemon_token(home);
  if (!token) {
    // What stands in the token's place (a FIFO) is never the daemon's: said, rather than
    // sent as no token, which the daemon refuses however often it is asked.
    const std::string path = home.daemon_token_path();
    if (const std::error_code kind = os::not_a_regular_file_at(path)) {
      co_return failed(file_error("read", path, kind.value()));
    }
  }
  Envelope envelope{token.value_or(""),      build_version(), os::current_pid(),
                    client_working_folder(), observer,        request};
  std::string line;
  line.reserve(128);
  serialize_json(envelope, line);
  auto written = co_await ipc_write_all(conn, line);
  // A daemon may answer without reading the request (a stopping one does), and close
  // before the request is written: its answer is still there to read.
  auto reply = co_await read_ipc_line(conn);
  if (!written.ok() && (!reply.ok() || reply->empty())) co_return failed(std::move(written).error());
  if (!reply.ok()) co_return failed(std::move(reply).error());
  if (reply->empty()) co_return failed(closed_without_reply(request));
  auto response = response_from_line(*reply);
  if (!response.ok()) {
    co_return failed(Error::internal(fmt::format("bad daemon response: {}", response.error().text())));
  }
  if (Error* e = std::get_if<Error>(&response->body)) {
    if (e->code == ErrorCode::kDaemon && e->message.starts_with("version mismatch")) {
      co_return RoundTripError{Kind::kVersionMismatch, {}};
    }
    co_return failed(std::move(*e));
  }
  auto& ok = std::get<Response::Ok>(response->body);
  if (ok.daemon && !observer) warn_other_build_once(home, *ok.daemon);
  co_return std::move(ok.result);
}

// A daemon's connection task takes a line of its own at once, however long the request
// it serves takes and whatever waits in its engine: an empty line, which it reads and
// answers by closing (or, at capacity or while it stops, by a refusal). A daemon that
// leaves a new connection unanswered this long is stopped or stuck: nothing took the
// line. A pipe that no longer opens is no such sign (a daemon that is ending closes its
// pipe first; the request's own connection tells the rest).
asio::awaitable<bool> daemon_answers_probe(const DataHome& home) {
  auto probing = [&home]() -> asio::awaitable<bool> {
    auto opened = co_await open_pipe_client(home);
    if (!opened.ok()) co_return true;
    PipeConnection conn = std::move(opened).value();
    (void)co_await ipc_write_all(conn, "");
    (void)co_await read_ipc_line(conn);
    co_return true;
  };
  auto answered = co_await with_deadline(probing(), Clock::now() + kProbeWait);
  co_return answered.has_value();
}

// Returns once the daemon stops answering: the reply has not come within the patience,
// and then the daemon's process is found stopped and still stopped a while later (one
// stopped for a moment, by job control or a debugger, goes on), or a probe went
// unanswered. The probes grow rarer while a long request runs.
// A wait cut short is the reply's coming: the watch ends without a look at the daemon.
asio::awaitable<bool> until_daemon_silent(const DataHome& home) {
  if (!co_await sleep_for(kReplyPatience)) co_return false;
  std::chrono::seconds pause(2);
  std::optional<Clock::time_point> stopped_since;
  for (;;) {
    const std::optional<unsigned> pid = daemon_process(home);
    if (pid && os::process_stopped(*pid).value_or(false)) {
      const auto now = Clock::now();
      if (!stopped_since) stopped_since = now;
      if (now - *stopped_since >= kStoppedWait) co_return true;
      if (!co_await sleep_for(std::chrono::milliseconds(250))) co_return false;
      continue;
    }
    stopped_since.reset();
    if (!co_await daemon_answers_probe(home)) co_return true;
    if (!co_await sleep_for(pause)) co_return false;
    pause = std::min(pause * 2, kProbeEveryMax);
  }
}

Error daemon_not_answering(const DataHome& home, const Request& request) {
  const std::optional<unsigned> pid = daemon_process(home);
  const std::string who = pid ? fmt::format("the daemon (pid {})", *pid) : "the daemon";
  std::string message =
      pid && os::process_stopped(*pid).value_or(false)
          ? fmt::format("{} does not answer: no reply came, and its process has been stopped "
                        "for {}s",
                        who, kStoppedWait.count())
          : fmt::format(
                "{} does not answer: no reply came, and a new connection to it got none within "
                "{}s",
                who, kProbeWait.count());
  std::string hint =
      "it is stopped or stuck: `vorn daemon stop --force` ends it, and the next command starts "
      "a new one";
  if (std::optional<MayHaveDone> done = may_have_done(request, false)) {
    message += "; " + done->done;
    hint += "; " + done->hint;
  }
  return Error(ErrorCode::kDaemon, std::move(message), std::move(hint));
}

}  // namespace

bool is_daemon_not_answering_error(const Error& e) {
  return e.code == ErrorCode::kDaemon &&
         e.message.find(" does not answer: no reply came, and ") != std::string::npos;
}

std::optional<unsigned> daemon_process(const DataHome& home) {
  std::error_code ec;
  os::File lock = os::File::open_read(home.daemon_lock_path(), ec);
  // A lock that cannot be read where it belongs (`run` replaced by a plain file, or
  // gone): the daemon is still the process at the other end of the home's socket.
  if (ec) return pipe_listener_pid(home);
  std::optional<os::LockHolder> holder = os::flock_holder(lock);
  if (!holder) return std::nullopt;
  return holder->pid;
}

asio::awaitable<Result<json::Value, RoundTripError>> ipc_round_trip(const DataHome& home,
                                                                    const Request& request,
                                                                    bool observer) {
  auto exchanging = exchange(home, request, observer);
  auto watching = until_daemon_silent(home);
  auto raced = race(std::move(exchanging), std::move(watching));
  auto won = co_await std::move(raced);
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  if (!std::get<1>(won)) co_return failed(cancelled_error());
  co_return failed(daemon_not_answering(home, request));
}

}  // namespace vorn
