#pragma once
// The engine of --no-daemon: made at most once per client context, on the first
// request served in process; concurrent first requests wait for one creation, and a
// failed creation leaves the slot empty for the next request to try again.

#include <memory>

#include <asio/awaitable.hpp>

#include "core/home.hpp"
#include "core/ipc/request.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

class InProcessEngine;

/// Serves the request with the slot's engine (made now when missing), with this
/// process's id and working folder as the client.
asio::awaitable<Result<json::Value>> serve_in_process(InProcessEngine& slot, const DataHome& home,
                                                      const Request& request);

}  // namespace vorn
