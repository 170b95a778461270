#pragma once
// One live, authenticated SSH connection of a host, as the pool, the channel
// walk and the forwards see it. Only coroutine methods and vorn's own types:
// the libssh session stays behind `SshSession`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/result.hpp"
#include "engine/ssh/channel.hpp"
#include "engine/ssh/host_key_check.hpp"
#include "engine/ssh/routes.hpp"

namespace vorn {

class SshSession;
struct SshConn;

/// The shared pointer to a host's first connection that the pool hands out.
using PooledConn = std::shared_ptr<SshConn>;
/// Adds a further connection to the same host (made by the pool).
using GrowAction = std::function<asio::awaitable<Result<std::shared_ptr<SshConn>>>()>;
/// The pool's own get for the slot a first connection stands in: the slot's live
/// connection, replacing a closed one (with its `connect` event); null once the
/// pool is gone.
using RenewAction = std::function<asio::awaitable<Result<PooledConn>>()>;
/// The pool's drop of a first connection given up as stalled (`conn_drop`).
using DropAction = std::function<asio::awaitable<void>(std::shared_ptr<SshConn>)>;
/// Work for a host's next pooled connection, given that connection.
using ConnTask = std::function<asio::awaitable<void>(PooledConn)>;
/// The pool's hand-over of a task to the host's next get.
using DeferAction = std::function<void(ConnTask)>;

/// A channel and the connection it is on: the walk may have ended on another
/// connection of the host than the one it started from.
struct OpenedChannel {
  Channel channel;
  std::shared_ptr<SshConn> conn;
};

struct SshConn : std::enable_shared_from_this<SshConn> {
  using Clock = std::chrono::steady_clock;

  std::string alias;
  std::string auth;  // "publickey(agent)", "password", ...
  std::optional<std::string> banner;
  Clock::time_point created;
  std::optional<HostKeyOutcome> host_key_outcome;
  std::shared_ptr<SshSession> client;
  std::shared_ptr<RemoteRoutes> remote_routes = std::make_shared<RemoteRoutes>();
  std::shared_ptr<RouteStatsTable> route_stats = std::make_shared<RouteStatsTable>();
  std::uint64_t connect_ms = 0;
  std::uint64_t auth_ms = 0;
  PooledConn jump;  // the jump host's connection this one runs through, or null
  std::shared_ptr<const GrowAction> grow;  // null for connections made outside the pool
  // Set by the pool on the first connection of an entry only: a closed first
  // connection is the pool's to replace, not a link to grow behind.
  std::shared_ptr<const RenewAction> renew;
  // Set by the pool beside `renew`: a first connection given up leaves the pool
  // at once, not when a later get finds it.
  std::shared_ptr<const DropAction> drop;
  // Set by the pool beside `renew`: the next get of this host runs the task on the
  // connection it hands out, before handing it out (clean-up a lost connection left
  // to do on the host). Null for connections made outside the pool.
  std::shared_ptr<const DeferAction> defer;
  // How long the server may say nothing at all while an open or a reply is
  // awaited before the connection counts as stalled (the connect limit): a live
  // server answers an open at once, and a probe at any time.
  std::chrono::nanoseconds stall_limit = std::chrono::seconds(15);
  // Held while `next` is looked at and a connection added behind it, so that
  // failures at the same moment add one connection, not several.
  AsyncMutex next_lock;
  std::uint64_t index = 0;  // position in the chain, 0 for the first
  std::atomic<bool> host_key_notice_given{false};
  // Set as this connection's `conn_drop` is written: one per connection the pool
  // loses, whoever records the loss first.
  std::atomic<bool> drop_recorded{false};

  /// The host's next connection in its chain, null at its end. Safe from any
  /// thread and without `next_lock`: a listing reads the chain while a connection
  /// is being added to it.
  std::shared_ptr<SshConn> next() const;
  /// Puts `n` behind this one in the chain; the caller holds `next_lock`.
  void set_next(std::shared_ptr<SshConn> n);

  /// Records a use now.
  void touch();
  /// Time since the last use; zero when the clock reads earlier.
  Clock::duration idle_duration() const;
  void set_last_used(Clock::time_point t);
  /// The session has ended (no traffic needed to tell).
  bool is_closed() const;
  /// Once the session has ended: why ("ssh: keepalive timeout: ..."); none before.
  std::optional<std::string> loss() const;
  /// The session ended because the server left the keepalives unanswered.
  bool keepalive_lost() const;
  /// Gives up a connection that stalled (nothing came from the server for `limit`
  /// while something awaited it): the pool hands it out no more (`conn_drop` with
  /// reason "stalled"), and the session ends with TIMEOUT "ssh: the connection
  /// stalled: nothing came from the server for {limit}", so that every wait on it
  /// ends now and names that cause.
  asio::awaitable<void> give_up(std::chrono::nanoseconds limit);
  bool given_up() const { return given_up_.load(); }
  /// Returns once nothing has come from the server for `limit` from the call on,
  /// having asked it for an answer half-way; never while the server answers. For
  /// racing against a wait on the server; the caller decides to give up.
  asio::awaitable<void> until_silent(std::chrono::nanoseconds limit);
  /// Bytes received from the server so far. Safe from any thread.
  std::uint64_t bytes_in() const;
  /// How long nothing has come from the server. Safe from any thread.
  Clock::duration silent_for() const;
  /// Asks the server for an answer now (a keepalive probe). Safe from any thread.
  void ask_for_answer();
  /// How often the connection's descriptor woke its actor so far.
  std::uint64_t loop_wakeups() const;

  /// A fresh session channel: walks the host's chain from this connection and
  /// adds a connection (at most 8 per host) when every one refuses. A pooled
  /// first connection found closed is replaced through the pool first. A
  /// connection that says nothing while the open waits for `stall_limit` is
  /// given up; a pooled first connection is then replaced through the pool once
  /// (nothing was sent), and the walk goes on there. With `answer_limit`, that
  /// limit applies instead and the walk ends at the stall with CONNECT "open
  /// channel on '{}': no answer within {}ms", for the caller to take a fresh
  /// connection within a time limit of its own.
  asio::awaitable<Result<Channel>> open_channel(
      std::optional<std::chrono::nanoseconds> answer_limit = std::nullopt);
  /// open_channel, with the connection the channel is on.
  asio::awaitable<Result<OpenedChannel>> open_channel_and_conn(
      std::optional<std::chrono::nanoseconds> answer_limit = std::nullopt);
  /// open_channel_and_conn for a step with a time limit of its own, `time_left`: a
  /// pooled first connection that leaves the open unanswered for half the time left,
  /// when that is shorter than `stall_limit`, is given up and replaced through the
  /// pool once, so that the step can still go on there. A connection the pool cannot
  /// replace keeps `stall_limit`: giving it up sooner gains the step nothing.
  asio::awaitable<Result<OpenedChannel>> open_channel_within(std::chrono::nanoseconds time_left);
  /// A direct-tcpip channel to host:port for the client at originator:originator_port
  /// (IP text without brackets). Failure: the library's text alone. A stall gives
  /// the connection up as in open_channel, and a pooled first connection is
  /// replaced through the pool once.
  asio::awaitable<Result<Channel, std::string>> open_direct_tcpip(
      std::string host, std::uint32_t port, std::string originator = "127.0.0.1",
      std::uint32_t originator_port = 0);
  /// Asks the server to listen (tcpip-forward); returns the bound port. Failure
  /// (CONNECT): "The request was rejected by the other party" (the server said no),
  /// "Disconnected" (the connection ended before the answer) or "Channel send error"
  /// (the request could not be sent); or cancelled. A connection that says nothing
  /// while the request waits for `stall_limit` is given up as in open_channel (the
  /// answer is then "Disconnected", and `loss()` says why); a request the server
  /// never answered may be sent again on a fresh connection.
  asio::awaitable<Result<std::uint32_t>> listen_forward(std::string address, std::uint32_t port);
  /// Asks the server to stop listening (cancel-tcpip-forward). A connection that says
  /// nothing while the request waits for `stall_limit` is given up as in open_channel,
  /// and the failure is `connection_stalled_error`; otherwise the library's failure, or
  /// cancelled.
  asio::awaitable<Result<void>> cancel_forward(std::string address, std::uint32_t port);
  /// Runs `on_close` once as the connection ends, however it ends, before
  /// `is_closed()` reads true; at once when it has ended already. It runs on the
  /// connection's strand, inside whatever ended it: it must not wait.
  asio::awaitable<void> watch_close(std::function<void()> on_close);
  /// Ends the connection now, and the connections chained behind it (`next`):
  /// every wait on them ends with the connection closed, and their sockets and
  /// transports go, also while something still holds them.
  asio::awaitable<void> disconnect();

 private:
  asio::awaitable<Result<OpenedChannel>> walk_to_channel(
      std::optional<std::chrono::nanoseconds> answer_limit,
      std::optional<std::chrono::nanoseconds> time_left);

  mutable std::mutex next_mutex_;  // held for one load or store
  std::shared_ptr<SshConn> next_;
  mutable std::mutex last_used_mutex_;  // held for one load or store
  Clock::time_point last_used_;
  std::atomic<bool> given_up_{false};
};

/// Chain positions 0..7: an eighth connection that refuses gives BUSY.
inline constexpr std::uint64_t kMaxConnectionsPerHost = 8;

/// The notice about a key trusted on first use, given once per connection.
std::optional<std::string> format_new_host_key_notice(SshConn& conn);

}  // namespace vorn
