#pragma once
// One request to the daemon that already runs for a home: open the pipe, write one
// Envelope line, read one Response line. Never starts a daemon and never retries.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/home.hpp"
#include "core/ipc/request.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

/// The failure of one round trip.
struct RoundTripError {
  enum class Kind {
    kDaemonUnreachable,  // nobody listens on the home's pipe
    kVersionMismatch,    // an idle daemon of another build refused the request
    kFailed,             // anything else: `error` says what
  };
  Kind kind = Kind::kFailed;
  Error error;
};

/// Sends `request` and returns the `result` of the reply, however long the daemon takes
/// while it answers: a daemon that stops answering (a new connection gets no answer,
/// see is_daemon_not_answering_error) ends the wait with Failed. A pipe of another account
/// fails with DAEMON (the refusal's text) and the hint "another account holds vorn's
/// pipe name; stop that process, or use a separate home (--home / VORN_HOME)".
asio::awaitable<Result<json::Value, RoundTripError>> ipc_round_trip(const DataHome& home,
                                                                    const Request& request,
                                                                    bool observer);

/// Whether `e` is the round trip's failure for a daemon that does not answer: its reply
/// did not come within a second, and then its process stayed stopped for 2 s, or a
/// connection of the client's own got no answer within 10 s (DAEMON "the daemon (pid {}) does not
/// answer: ...", naming the pid where the platform tells, with the hint that `vorn
/// daemon stop --force` ends it).
bool is_daemon_not_answering_error(const Error& e);

/// The process that holds the home's daemon lock: its daemon, answering or not; none when
/// no process holds it or the platform does not tell. When the lock cannot be opened (the
/// run folder is gone, or something else stands in its place), the process listening at
/// the home's socket.
std::optional<unsigned> daemon_process(const DataHome& home);

/// This process's working folder as display text (invalid UTF-8 replaced); none when
/// it cannot be read.
std::optional<std::string> client_working_folder();

/// The daemon token in `run/daemon.token`, trimmed of Unicode white space; none when
/// the file is missing, unreadable or no UTF-8.
std::optional<std::string> read_daemon_token(const DataHome& home);

/// Prints the another-build notice on standard error once per home and pair of builds
/// (the marker `run/warned-{12 hex}` created exclusively decides who prints).
void warn_other_build_once(const DataHome& home, std::string_view daemon_version);

}  // namespace vorn
