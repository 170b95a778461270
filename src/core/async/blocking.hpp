#pragma once
// The process's pool for blocking work (file locks, file reads of stores),
// so that no worker of the event loop waits on a disk or a lock file.

#include <atomic>

#include <asio/any_io_executor.hpp>

namespace vorn {

/// Tests only: when set, run on the pool's thread once a job has handed its result back
/// to the caller and before the job has let go of what it still holds.
inline std::atomic<void (*)()> g_blocking_hand_back_hook{nullptr};

/// An executor of a small thread pool that lives as long as the process. A job
/// posted here hands results back to its caller's io_context only through a
/// ContextHold (run_blocking does), never by posting to the caller's executor.
asio::any_io_executor blocking_executor();

}  // namespace vorn
