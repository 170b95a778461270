#include "client/client_round_trip.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/file_text.hpp"
#include "core/hex.hpp"
#include "core/ipc/envelope.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "engine/copy/transfer.hpp"
#include "engine/daemon/pipe.hpp"
#include "engine/exec/exec.hpp"
#include "os/current_process.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

using Kind = RoundTripError::Kind;

RoundTripError failed(Error e) { return RoundTripError{Kind::kFailed, std::move(e)}; }

// A daemon that closes without a reply was killed or crashed while it served the
// request: whatever the request had done by then stays done.
Error closed_without_reply(const Request& request) {
  constexpr std::string_view kClosed = "daemon closed the connection without replying";
  if (std::holds_alternative<ExecParams>(request.params)) {
    return Error(ErrorCode::kDaemon, fmt::format("{}; the command may have run", kClosed),
                 std::string(kSentHint));
  }
  if (std::holds_alternative<req::Copy>(request.params)) {
    return Error(ErrorCode::kDaemon, fmt::format("{}; the copy did not finish", kClosed),
                 std::string(kCopyAgainHint));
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

asio::awaitable<Result<json::Value, RoundTripError>> ipc_round_trip(const DataHome& home,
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

  Envelope envelope{read_daemon_token(home).value_or(""), build_version(), os::current_pid(),
                    client_working_folder(), observer, request};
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

}  // namespace vorn
