#pragma once
// Where an engine request of the command line or the MCP server is served: by an
// engine in this process under --no-daemon, else by the home's daemon, which is
// started when none answers and replaced when an idle daemon of another build
// refuses the request.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/home.hpp"
#include "core/ipc/request.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

class InProcessEngine;

/// What the command runner and the MCP server hand to every request.
struct ClientContext {
  DataHome home;
  bool no_daemon = false;
  /// The program daemons are started from; empty: the running executable.
  std::string executable;
  /// The engine of --no-daemon, made on the first request served in process.
  std::shared_ptr<InProcessEngine> in_process = make_in_process_slot();

  static std::shared_ptr<InProcessEngine> make_in_process_slot();
};

/// Whether a method lives in the daemon only (19 of the 45: exec_start, the operation
/// methods, the session methods and forward_add/list/stop).
bool method_needs_daemon(std::size_t method);

/// Serves the request in process or through the daemon (see the file comment).
asio::awaitable<Result<json::Value>> client_request(ClientContext& ctx, const Request& request);

/// The request to a daemon that already runs, without starting, retrying or
/// upgrading: none under --no-daemon, with no daemon, or with a daemon of another
/// build that refuses it. A daemon that serves this home's folder through another path
/// (its lock held by a daemon started with another --home) is no "no daemon": DAEMON
/// "the daemon (pid {}) of this home serves it as {}: ..." with the hint to use that
/// path or stop it there.
asio::awaitable<Result<std::optional<json::Value>>> request_running_daemon(
    ClientContext& ctx, const Request& request);

/// Ends the home's daemon when it does not answer (is_daemon_not_answering_error): the
/// process that holds the home's daemon lock is this home's daemon, and is killed by its
/// pid (SIGKILL), then waited for until it has let go of the home (up to 5 s). Gives the
/// pid, or none when no process held the lock any more. DAEMON when the platform does
/// not tell which process holds it, or the kill failed.
asio::awaitable<Result<std::optional<unsigned>>> kill_daemon_not_answering(const DataHome& home);

/// Starts the home's daemon and waits up to 10 s until its pipe opens and its token
/// reads. A daemon that exits before that ends the wait with the reason it logged. None
/// is started for a home whose folder is no longer the one this process's writes are
/// tied to (anchor_home): DAEMON "the data home {root} was removed or replaced after this
/// vorn process started; no daemon was started for it", nor for one whose lock a daemon
/// started through another path holds (as request_running_daemon says).
asio::awaitable<Result<void>> start_daemon_and_wait(const DataHome& home,
                                                    const std::string& executable);

}  // namespace vorn
