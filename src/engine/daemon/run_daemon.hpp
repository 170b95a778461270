#pragma once
// The daemon of one data home (`vorn daemon run`): holds the home's lock and pipe,
// publishes run/daemon.token and run/daemon.pid, builds the engine, keeps house and
// hands every accepted connection to a task of its own until the engine shuts down.

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

#include "core/home.hpp"
#include "core/result.hpp"
#include "engine/daemon/daemon_engine.hpp"

namespace vorn {

struct DaemonOptions {
  /// Builds the engine once the pipe is held.
  std::function<Result<DaemonSetup>(const DataHome&, asio::any_io_executor)> make_engine = &make_daemon_engine;
  /// Housekeeping's period.
  std::chrono::steady_clock::duration tick = std::chrono::seconds(30);
};

/// Serves the home until a shutdown. Returns nothing after an orderly stop, or the
/// error of a failed start-up (also written to run/daemon.log, where the client that
/// started the daemon finds it): DAEMON "a daemon is already running for this home",
/// DAEMON "cannot listen: {}", and the errors of the token, the pid file and the local
/// context. Connection tasks and housekeeping have ended when it returns. From its start,
/// whatever the process writes under the home goes to the home's folder as it was then
/// (os::anchor_writes), for the rest of the process's life.
asio::awaitable<Result<void>> run_daemon(DataHome home, DaemonOptions options = {});

/// The stop's answer to the clients queued on the listener: each is accepted and told
/// BUSY "daemon is stopping; request was not dispatched" without its request being read.
asio::awaitable<void> refuse_queued_clients(int listen_fd);

}  // namespace vorn
