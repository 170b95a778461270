#pragma once
// Adding and stopping the daemon's port forwards. A forward leaves behind one task
// (the accept loop of a local or dynamic forward, the supervisor of a remote one)
// and one unobserved task per carried connection; stopping ends the former only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/ipc/forward_records.hpp"
#include "core/result.hpp"

namespace vorn {

class ForwardTable;
class Pool;

/// Pauses of a remote forward's supervisor (tests shorten them).
struct RemoteForwardTiming {
  std::chrono::milliseconds check_interval{2000};  // between checks of a working connection
  std::chrono::milliseconds first_backoff{1000};   // after the first failed attempt
  std::chrono::milliseconds max_backoff{30000};    // the doubling stops here
};

/// Where a forward writes a note on its own troubles (the daemon's log); may be empty.
using ForwardLog = std::function<void(std::string_view)>;

/// Opens the forward's listener (on this machine, or on the host for a remote one),
/// starts its task on a strand of `ex` and records it in `table`. Nothing is left
/// behind on failure: IO "bind {}:{}: {}", the pool's error, REMOTE "server
/// refused remote forward: {}", or CONNECT naming a connection lost under the
/// listener request (see request_remote_listener).
asio::awaitable<Result<ForwardInfo>> add_port_forward(ForwardTable& table,
                                                      std::shared_ptr<Pool> pool, std::string host,
                                                      Spec spec, asio::any_io_executor ex,
                                                      RemoteForwardTiming timing = {},
                                                      ForwardLog log = {});

/// Takes the forward out of the table, aborts its task and withdraws a remote
/// listener; answers the record as it was added, with `last_error` saying that the
/// listener goes with its connection when that stalled under the withdrawal.
/// NOT_FOUND "no forward '{}'".
asio::awaitable<Result<ForwardInfo>> stop_port_forward(ForwardTable& table, std::string id);

}  // namespace vorn
