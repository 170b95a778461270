#pragma once
// The process's pool for blocking work (file locks, file reads of stores),
// so that no worker of the event loop waits on a disk or a lock file.

#include <asio/any_io_executor.hpp>

namespace vorn {

/// An executor of a small thread pool that lives as long as the process.
asio::any_io_executor blocking_executor();

}  // namespace vorn
