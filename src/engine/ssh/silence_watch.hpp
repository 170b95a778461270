#pragma once
// Telling a connection that stalled (a peer or path gone silent without a reset)
// from one whose server is only slow to answer: what a wait on the server watches
// before it gives the connection up.

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace vorn {

struct SshConn;

/// The reason a connection given up after `limit` of silence ends with: TIMEOUT
/// "ssh: the connection stalled: nothing came from the server for {limit}".
Error connection_stalled_error(std::chrono::nanoseconds limit);

/// Fed at least every `tick()` by a loop beside the waits (SshConn::until_silent,
/// the SFTP watchdog), it finds the connection stalled once nothing came from the
/// server for `limit` while something waited, having asked the server for an
/// answer half-way (which a live server gives at once, however long the awaited
/// reply takes).
class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  SilenceWatch(std::shared_ptr<SshConn> conn, std::chrono::nanoseconds limit);
  /// True once the server has been silent for the limit, all of it while `waiting`.
  bool stalled(bool waiting, Clock::time_point now);
  std::chrono::nanoseconds tick() const;
  std::chrono::nanoseconds limit() const { return limit_; }

 private:
  std::shared_ptr<SshConn> conn_;
  std::chrono::nanoseconds limit_;
  std::uint64_t seen_ = 0;
  Clock::time_point quiet_since_;
  bool asked_ = false;
};

}  // namespace vorn
