#pragma once
// Waiting for a child process without blocking a worker thread: its pidfd is
// watched by Asio.

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "os/child_process.hpp"

namespace vorn {

/// Returns the child's exit status once it has exited (and reaps it). Fails
/// with `cancelled_error()` when cancelled, or IO when the pidfd cannot be watched.
asio::awaitable<Result<os::ExitStatus>> wait_exit(os::ChildProcess& child);

}  // namespace vorn
