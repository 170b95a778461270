#pragma once
// Telling a connection that stalled (a peer or path gone silent without a reset)
// from one whose server is only slow to answer: what a wait on the server watches
// before it gives the connection up.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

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

/// "nothing came from {host} for {silence}s; the connection to it stalled and is given
/// up": what a request whose own time limit ran out on a stalled connection says of it.
std::string stalled_connection_text(std::string_view host, std::chrono::seconds silence);

/// The end of a wait on the server under a time limit of its own (a command's timeout,
/// a session's wait): whether the connection stalled under it. Silence alone does not
/// tell: a live server whose command has nothing to say is silent too. So the server
/// is asked for an answer half the stall limit before the limit runs out, when it has
/// been quiet half the stall limit by then; the connection stalled when that went
/// unanswered and nothing at all came for the stall limit.
class LimitWatch {
 public:
  using Clock = std::chrono::steady_clock;
  LimitWatch(std::shared_ptr<SshConn> conn, Clock::time_point deadline);
  /// For a wait that polls: asks the server once the time to ask has come.
  void tick(Clock::time_point now);
  /// For a wait that races timers: returns at the deadline, having asked on the way;
  /// early when cancelled.
  asio::awaitable<void> until_deadline();
  /// Once the limit has run out: how long nothing had come from the server (whole
  /// seconds) when the connection stalled; none while it answers.
  std::optional<std::chrono::seconds> stalled() const;
  /// stalled(), the connection given up when it did (`conn_drop` "stalled"): no
  /// later request waits on it, and every wait on it ends now, naming the stall.
  asio::awaitable<std::optional<std::chrono::seconds>> give_up_if_stalled();

 private:
  std::shared_ptr<SshConn> conn_;
  Clock::time_point deadline_;
  Clock::time_point ask_at_;
  bool judged_ = false;  // the time to ask has come (and the server was asked if due)
  bool asked_ = false;   // the server was asked before the deadline
};

}  // namespace vorn
