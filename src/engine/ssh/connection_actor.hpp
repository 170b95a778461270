#pragma once
// The connection actor, for code inside engine/ssh only (it shows libssh
// types). One `SshSession` owns one non-blocking libssh session over a
// descriptor we connected ourselves, and a strand on which every libssh call
// of that session runs. Readiness of the descriptor is watched with Asio
// through two dup()s, one for reading and one for writing; waiters re-check
// their own state whenever the session made progress, because any libssh call
// may consume packets another waiter needed.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/notifier.hpp"
#include "core/result.hpp"
#include "engine/keys/ssh_key.hpp"
#include "os/unique_fd.hpp"

namespace vorn {

class FirstBytesTap;
struct SshClientConfig;
struct SshLibraryError;

/// Keeps a session's transport alive (a jump channel's pump, a ProxyCommand child).
using TransportKeeper = std::shared_ptr<void>;

class SshSession : public std::enable_shared_from_this<SshSession> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  /// A session over `fd` (the session closes it when it ends) configured from `config`.
  /// `host` and `user` name the target in libssh's own texts; `port` likewise.
  static Result<std::shared_ptr<SshSession>> create(asio::any_io_executor ex, os::UniqueFd fd,
                                                    const SshClientConfig& config,
                                                    const std::string& host, std::uint16_t port,
                                                    const std::string& user,
                                                    TransportKeeper keeper);
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  Strand& strand() { return strand_; }
  /// The libssh session: use only on the strand.
  ssh_session raw() const { return s_; }
  /// Closed: the peer ended it, it broke, keepalives went unanswered or the
  /// host key changed on a re-key. Safe from any thread; no traffic.
  bool closed() const { return closed_.load(); }
  /// Why it closed, when vorn closed it (keepalive, host key); on the strand.
  std::optional<Error> close_reason() const { return close_reason_; }
  /// Once closed: the message of `failure()` as it was when the session ended
  /// ("ssh: keepalive timeout: ..."); none before. Safe from any thread.
  std::optional<std::string> loss() const;
  /// Closed because the server left our keepalives unanswered. Safe from any thread.
  bool keepalive_lost() const { return keepalive_lost_.load(); }
  /// Frees a channel the caller is done with, unless libssh already did (it
  /// frees every channel when vorn ends the session); `callbacks`, when given,
  /// are taken off it first. On the strand.
  void free_channel(ssh_channel channel, ssh_channel_callbacks callbacks = nullptr);

  // ---- on the strand only ----

  /// Calls `call` until it returns something other than SSH_AGAIN, waiting for
  /// the session to make progress between tries. Returns SSH_ERROR without a
  /// further call when the session closed or the wait was cancelled (then
  /// `cancelled` is set when given). With `mark`, a try after a wait is made only
  /// once the mark differs from its value before the last try: progress that
  /// cannot change the call's answer wakes the caller without a library call.
  asio::awaitable<int> drive(std::function<int()> call, bool* cancelled = nullptr,
                             std::function<std::uint64_t()> mark = {});
  /// Bookkeeping after any direct libssh call on this session: wakes waiters
  /// when bytes arrived, notices a closed session, arms the write wait (unless
  /// `arm_write_wait` is false). With `run_waiters_here` the waiters on this
  /// strand run before it returns (only from a handler of the strand's own, never
  /// from inside a waiter's call).
  void after_call(bool arm_write_wait = true, bool run_waiters_here = false);
  /// While lent, a library call on this session runs on another thread (agent
  /// authentication) and the strand's own handlers leave the session alone.
  void set_lent(bool lent) { lent_ = lent; }
  /// Waits once for the session to make progress (bytes read, descriptor ready).
  asio::awaitable<Result<void>> wait_progress(std::uint64_t seen);
  std::uint64_t progress_generation() const { return progress_.generation(); }

  /// The first key exchange. With `first_bytes` (direct TCP only) the first
  /// bytes libssh reads from the server (at most 64) are recorded there, whenever
  /// they arrive. `before_step`, when given, runs before each libssh call.
  asio::awaitable<int> handshake(std::string* first_bytes, std::function<void()> before_step = {});
  /// The server's current host key as an OpenSSH wire blob (empty when none).
  std::string server_key_blob() const;
  /// After authentication: from now on the session reads by itself, answers
  /// keepalives, and drops the connection when the host key changes on a re-key.
  void start_serving(std::string accepted_key_blob);
  /// Ends the session now: waiters wake, and the connection (shut down both ways)
  /// and the transport (a jump channel, a ProxyCommand) go at once, also while
  /// something still holds the session. The channels stay valid until freed.
  void shut_down(std::optional<Error> reason);
  /// `listener` runs once as the session ends, however it ends, before `closed()`
  /// reads true; at once when it has ended already. Replaces an earlier one.
  void set_close_listener(std::function<void()> listener);

  /// Global requests run one at a time, in arrival order (libssh keeps one
  /// reply state for all of them).
  AsyncMutex& global_requests() { return global_requests_; }

  /// A channel whose caller gave up: closed when the server confirms it,
  /// only freed when the server refuses it.
  void park_channel(ssh_channel channel);

  /// Channels of ours given back so far: counted as they are given back, before
  /// their close goes out. Safe from any thread.
  std::uint64_t channels_released() const { return channels_released_.load(); }
  void note_channel_released() { channels_released_.fetch_add(1); }
  /// The highest `channels_released` that a refused open had seen when it was sent.
  /// Safe from any thread.
  std::uint64_t released_at_refusal() const { return released_at_refusal_.load(); }
  void note_refusal(std::uint64_t released_when_sent) {
    std::uint64_t seen = released_at_refusal_.load();
    while (seen < released_when_sent &&
           !released_at_refusal_.compare_exchange_weak(seen, released_when_sent)) {
    }
  }

  /// Server-opened forwarded-tcpip channels: the handler returns the channel
  /// to accept, or null to refuse. Runs on the strand, inside libssh.
  using ForwardedHandler = std::function<ssh_channel(ssh_session, const char* address, int port)>;
  void set_forwarded_handler(ForwardedHandler h) { forwarded_handler_ = std::move(h); }

  /// How often the descriptor's readiness woke the session (reads and writes
  /// together), for tests that look for busy loops. Safe from any thread.
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

  /// Bytes received from the server so far. Safe from any thread.
  std::uint64_t bytes_in() const { return bytes_in_.load(std::memory_order_relaxed); }
  /// How long nothing has come from the server (since the session was made, before
  /// anything came). Safe from any thread.
  std::chrono::steady_clock::duration silent_for() const;
  /// Asks the server for an answer now (a keepalive probe) unless one is on its
  /// way: a live server sends bytes back at once. Safe from any thread.
  void ask_for_answer();

  /// The library's last error, classified for the diagnosis.
  SshLibraryError library_error() const;
  /// The error a failed call on this session reports: why vorn dropped the
  /// connection, else the library's error converted by `ssh_error_to_error`.
  Error failure() const;

 private:
  SshSession(asio::any_io_executor ex, int libssh_fd, os::UniqueFd watch_fd,
             os::UniqueFd write_watch_fd);
  void arm_read();
  void arm_write();
  void on_readable();
  void on_writable();
  void pump();
  void mark_closed(std::optional<Error> reason);
  bool libssh_holds_fd() const;
  void drop_tap();
  void check_parked();
  void check_host_key();
  void schedule_keepalive();
  void on_keepalive_tick();
  asio::awaitable<void> send_keepalive_probe();
  static ssh_channel on_forwarded_tcpip(ssh_session session, const char* destination_address,
                                        int destination_port, const char* originator_address,
                                        int originator_port, void* userdata);

  asio::any_io_executor ex_;
  Strand strand_;
  ssh_session s_ = nullptr;
  ssh_event event_ = nullptr;  // made once serving: the pump's poll context
  // libssh's descriptor. Ours until the first ssh_connect, which hands it to libssh
  // for good: libssh closes it itself (when a write on it fails, or at ssh_free at the
  // latest), so from then on the number is used only while libssh_holds_fd().
  int libssh_fd_ = -1;
  bool fd_handed_ = false;
  asio::posix::stream_descriptor watch_;        // waits for reading only
  asio::posix::stream_descriptor write_watch_;  // waits for writing only
  ssh_callbacks_struct callbacks_{};
  ssh_counter_struct socket_counter_{};
  std::uint64_t seen_in_bytes_ = 0;
  std::atomic<std::uint64_t> bytes_in_{0};  // seen_in_bytes_ for other threads
  // When bytes_in_ last grew, as steady_clock ticks since its epoch.
  std::atomic<std::chrono::steady_clock::rep> last_in_;
  ChangeSignal progress_;
  std::atomic<std::uint64_t> wakeups_{0};
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool serving_ = false;
  bool lent_ = false;  // on the strand only
  std::atomic<bool> closed_{false};
  bool closing_ = false;  // mark_closed has begun; on the strand only
  std::function<void()> close_listener_;
  std::string loss_;  // written once, before loss_ready_
  std::atomic<bool> loss_ready_{false};
  std::optional<Error> close_reason_;
  AsyncMutex global_requests_;
  std::vector<ssh_channel> parked_;
  std::atomic<std::uint64_t> channels_released_{0};
  std::atomic<std::uint64_t> released_at_refusal_{0};
  std::string accepted_key_blob_;
  SshKey checked_key_;  // the server's key last found to be the accepted one
  std::chrono::seconds keepalive_interval_{0};
  int keepalive_max_ = 3;
  int keepalive_missed_ = 0;
  std::uint64_t keepalive_seen_bytes_ = 0;
  bool keepalive_in_flight_ = false;
  std::atomic<bool> keepalive_lost_{false};  // set before closed_
  asio::steady_timer keepalive_timer_;
  ForwardedHandler forwarded_handler_;
  TransportKeeper keeper_;
  std::unique_ptr<FirstBytesTap> tap_;  // during a direct connection's handshake only
};

}  // namespace vorn
