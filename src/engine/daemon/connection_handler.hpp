#pragma once
// One accepted connection of the daemon: one request line read (token prefix, 15 s
// limit), checked (envelope, token, build), served by the engine and answered with
// one response line.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/async/async_semaphore.hpp"
#include "core/error.hpp"
#include "core/home.hpp"
#include "core/ipc/envelope.hpp"
#include "core/result.hpp"

namespace vorn {

class DaemonEngine;
class PipeConnection;
struct DaemonActivity;

/// A client that sends no byte for this long, before its request or within it, is
/// answered TIMEOUT; one whose request keeps arriving is read to its end.
inline constexpr std::chrono::seconds kDaemonReadLimit{15};

/// BUSY "daemon request capacity exhausted; request was not dispatched": nothing of
/// the request was read, so the client may send it again.
Error daemon_capacity_error();
bool is_daemon_capacity_error(const Error& e);

/// Answers a connection with `why` without reading its request, giving the write
/// 100 ms at most.
asio::awaitable<void> refuse_undispatched(PipeConnection& conn, Error why);

/// How a request of another build is treated.
enum class VersionRule {
  kServe,              // served as it is
  kServeMarked,        // served; a successful reply names the daemon's build
  kMismatch,           // DAEMON "version mismatch: daemon {} vs client {}"
  kBusyOtherProtocol,  // DAEMON "... speaks another protocol than this vorn ..."
};

/// The rule for a request whose version differs from the daemon's (not ping or
/// shutdown): observers are served within one protocol; others only while the daemon
/// is busy (sessions, forwards, operations or other requests), so an idle daemon of
/// another build gets replaced.
VersionRule version_rule(bool observer, bool busy, bool same_protocol);

/// A request line as read: its envelope, or the refusal of a line that is no envelope
/// (a client of another build `mine` may ask for a method this build does not know).
Result<Envelope> read_request_line(std::string_view line, std::string_view mine,
                                   DaemonEngine& engine);

/// Whether an envelope is served, by its token and its build against the daemon's
/// `token` and `mine`: the refusal, or the build a successful reply names (none when
/// it names none). `concurrent`: another counted request is being served.
Result<std::optional<std::string>> admit_request(const Envelope& envelope, std::string_view token,
                                                 std::string_view mine, bool concurrent,
                                                 DaemonEngine& engine);

/// Serves the connection to its end; never fails as a whole. `permit` is one of
/// `request_capacity`, or, when `silent` (nothing had arrived when the connection was
/// taken), one of `silent_capacity`, traded for one of `request_capacity` when the
/// first byte comes (none free: BUSY unread).
asio::awaitable<void> handle_daemon_connection(std::string token, DataHome home,
                                               std::shared_ptr<DaemonActivity> activity,
                                               SemaphorePermit permit, bool silent,
                                               PipeConnection conn,
                                               std::shared_ptr<DaemonEngine> engine);

}  // namespace vorn
