#pragma once
// One accepted connection of the daemon: one request line read (token prefix, 15 s
// limit), checked (envelope, token, build), served by the engine and answered with
// one response line.

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/async_semaphore.hpp"
#include "core/home.hpp"

namespace vorn {

class DaemonEngine;
class PipeConnection;
struct DaemonActivity;

/// The whole line must arrive within this.
inline constexpr std::chrono::seconds kDaemonReadLimit{15};

/// How a request of another build is treated.
enum class VersionRule {
  kServe,        // served as it is
  kServeMarked,  // served; a successful reply names the daemon's build
  kMismatch,     // DAEMON "version mismatch: daemon {} vs client {}"
  kBusyOtherProtocol,  // DAEMON "... speaks another protocol than this vorn ..."
};

/// The rule for a request whose version differs from the daemon's (not ping or
/// shutdown): observers are served within one protocol; others only while the daemon
/// is busy (sessions, forwards, operations or other requests), so an idle daemon of
/// another build gets replaced.
VersionRule version_rule(bool observer, bool busy, bool same_protocol);

/// Serves the connection to its end; never fails as a whole.
asio::awaitable<void> handle_daemon_connection(std::string token, DataHome home,
                                               std::shared_ptr<DaemonActivity> activity,
                                               SemaphorePermit permit, PipeConnection conn,
                                               std::shared_ptr<DaemonEngine> engine);

}  // namespace vorn
