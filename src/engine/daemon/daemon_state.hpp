#pragma once
// What the daemon's run loop shares with its connection tasks and housekeeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/async/async_semaphore.hpp"

namespace vorn {

/// Connection tasks that may read or serve a request at once; one more client that
/// has sent its request gets BUSY unread.
inline constexpr std::size_t kDaemonRequestCapacity = 256;
/// Connections that have sent nothing yet, kept apart so that they cannot keep out a
/// client whose request has arrived; one more gets BUSY unread.
inline constexpr std::size_t kDaemonSilentCapacity = 256;

struct DaemonActivity {
  using Clock = std::chrono::steady_clock;

  /// The clock all daemon times are read from (a parameter so tests can move it).
  std::function<Clock::time_point()> now = &Clock::now;
  Clock::time_point started;
  /// Whole seconds from `started` to the latest start or end of a counted request.
  std::atomic<std::uint64_t> last_activity{0};
  /// Counted requests being served.
  std::atomic<std::uint64_t> active_requests{0};
  AsyncSemaphore request_capacity{kDaemonRequestCapacity};
  AsyncSemaphore silent_capacity{kDaemonSilentCapacity};

  /// Whole seconds since `started`; 0 when the clock reads earlier.
  std::uint64_t seconds_since_start() const {
    auto d = now() - started;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
};

}  // namespace vorn
