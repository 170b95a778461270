#pragma once
// The daemon's periodic task: every tick (the first at once) it drops pooled
// connections that closed or idled, sweeps sessions, deletes old captured output and,
// when nothing is left to do for long enough, shuts the daemon down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/home.hpp"

namespace vorn {

class DaemonEngine;
class Pool;
struct DaemonActivity;

struct HousekeepingParams {
  DataHome home;
  std::chrono::seconds connection_idle{30};  // already raised to at least 30 s
  std::chrono::seconds session_idle{60};     // already raised to at least 60 s
  std::chrono::seconds idle_exit{60};        // already raised to at least 60 s
  std::uint64_t outputs_retention_hours = 48;
  std::chrono::steady_clock::duration tick = std::chrono::seconds(30);
};

/// Runs until a successful idle exit, or until cancelled.
asio::awaitable<void> daemon_housekeeping(HousekeepingParams params,
                                          std::shared_ptr<DaemonEngine> engine,
                                          std::shared_ptr<DaemonActivity> activity);

/// Drops the pool's connections that closed (whoever holds them) or that nobody but
/// the pool holds and that idled longer than the limit (event `conn_drop`); clears a
/// closed further connection of a kept one. Entries in use are skipped.
asio::awaitable<void> sweep_pool(Pool& pool, std::chrono::seconds idle_limit);

/// Deletes files in the outputs folder older than the retention (whole seconds of age
/// above it; future times and files a capture still writes are kept) and writes
/// `outputs_gc` {files, bytes} when it deleted any. `in_use` tells captured files.
void sweep_outputs(const DataHome& home, std::uint64_t retention_hours,
                   const std::function<bool(const std::string&)>& in_use);

/// Whole seconds since the last counted request; 0 when the clock went backwards.
std::uint64_t idle_seconds(const DaemonActivity& activity);

}  // namespace vorn
