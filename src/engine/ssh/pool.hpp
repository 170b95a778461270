#pragma once
// The engine's table of live SSH connections by host. `get` connects on first
// use (jump hosts first, through the pool itself) and hands out the live
// connection afterwards while its settings still match.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/ipc/connection_records.hpp"
#include "core/ipc/host_record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "engine/ssh/connect_event.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {

struct LocalContext;

/// One pool key's slot: a first-come-first-served lock over an optional entry.
struct PoolSlot {
  struct Entry {
    Host settings;  // the resolved host with tags, note, encoding, facts, expires cleared
    PooledConn conn;
  };
  AsyncMutex lock;
  // When the slot's last connection was given up as stalled, until a connect
  // succeeds again (under `lock`): a connect that fails soon after is not the
  // failure of a host never reached that its diagnosis assumes.
  std::optional<std::chrono::steady_clock::time_point> stalled_at;

  /// A connect that failed, as the requests that waited meanwhile take it over.
  struct Failure {
    std::chrono::steady_clock::time_point ended_at;
    Host settings;  // as the entry would have held them
    PooledConn jump;
    Error error;  // before the notes a get adds for its own caller
  };
  // The last connect's failure, none once one succeeded (under `lock`).
  std::optional<Failure> last_failure;
  // The entry's connection ended on its own and was let go of as it ended: the next
  // connect replaces it (under `lock`).
  bool lost_entry = false;

  /// The entry; read and changed only under `lock`.
  const std::optional<Entry>& entry() const { return entry_; }
  void set_entry(Entry e);
  /// Empties the slot; what it held, if anything.
  std::optional<Entry> take_entry();
  /// The entry's connection, null when there is none: for readers that must not
  /// wait for `lock`, which a connect holds for as long as it lasts. Safe from any
  /// thread.
  PooledConn listed() const;

 private:
  std::optional<Entry> entry_;
  mutable std::mutex listed_mutex_;  // held for one load or store
  // entry_'s connection, kept in step with it. Weak: the housekeeping tells a
  // connection in use by who else holds it.
  std::weak_ptr<SshConn> listed_;
};

/// Takes the slot's connection out of the pool (the caller holds the slot's lock)
/// and writes its `conn_drop` with `reason`, unless its end wrote one already;
/// "stalled" also notes the time in the slot. Every drop of a pooled first connection
/// goes through here, one event per connection the pool loses. The dropped
/// connection, for the caller to end with `disconnect` (null when the slot was
/// empty): letting go of it is not enough while others hold it.
PooledConn drop_pool_entry(PoolSlot& slot, std::string_view reason);

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  /// Held by a shared_ptr: a connection's renew and drop reach the pool through it, and
  /// keep it for as long as they run (a pool held otherwise has them do nothing).
  explicit Pool(std::shared_ptr<LocalContext> context);

  /// The host's live connection, connecting (and authenticating) when needed;
  /// `hints` says who reads a failed connect's hints.
  asio::awaitable<Result<PooledConn>> get(std::string alias,
                                          ConnectHints hints = ConnectHints::kRequest);
  /// The same for a host its caller has just resolved (an exec's selection): its
  /// settings are not read again. A connect of the host that failed after `asked_at`
  /// (when the caller's request began; the call itself when absent) is this get's
  /// failure too, with no connect of its own: the request was waiting meanwhile.
  asio::awaitable<Result<PooledConn>> get(
      const Host& host, std::optional<std::chrono::steady_clock::time_point> asked_at = {});
  /// The pooled connection of the host's jump host; null when it has none.
  asio::awaitable<Result<PooledConn>> connect_via_jump(const Host& host);
  /// Drops the alias's entries (its own and those reached through via lists),
  /// writing `conn_drop` with reason "requested" for each.
  asio::awaitable<void> disconnect(std::string alias);
  /// One row per host with a live first connection, sorted by alias. Never waits:
  /// a connect under way (first or further connection of a host) is not in it yet.
  std::vector<ConnInfo> list();
  /// Every slot, for the daemon's housekeeping (which locks them itself).
  std::vector<std::shared_ptr<PoolSlot>> snapshot();

 private:
  asio::awaitable<Result<PooledConn>> pooled_connect(std::string alias,
                                                     std::vector<std::string> visited,
                                                     std::optional<std::string> via,
                                                     std::optional<Host> resolved,
                                                     ConnectHints hints,
                                                     std::chrono::steady_clock::time_point since);
  asio::awaitable<Result<PooledConn>> jump_step(const Host& host,
                                                const std::vector<std::string>& visited,
                                                std::chrono::steady_clock::time_point since);
  std::shared_ptr<PoolSlot> slot(const std::string& key);
  /// Runs the tasks deferred to the next get of `alias` on `conn`, one after another.
  asio::awaitable<void> run_deferred(const std::string& alias, const PooledConn& conn);

  std::shared_ptr<LocalContext> context_;
  std::mutex slots_mutex_;  // held for one lookup or insertion, never across a wait
  std::unordered_map<std::string, std::shared_ptr<PoolSlot>> slots_;
  std::mutex deferred_mutex_;  // held for one lookup or insertion, never across a wait
  std::unordered_map<std::string, std::vector<ConnTask>> deferred_;  // by alias
};

/// The fields of a `conn_drop` event for a dropped first connection.
json::Value pool_conn_drop_fields(const SshConn& conn, std::string_view reason);

/// The `conn_drop` reason of a connection that ended on its own (closed, or given up
/// as stalled): "stalled" when it was given up, "keepalive" when the server left its
/// keepalives unanswered, "closed" otherwise (the server closed it, the link broke).
std::string_view ended_reason(const SshConn& conn);

/// Writes `conn_drop` for `conn` with `reason` unless one was written for it already.
void record_conn_drop(SshConn& conn, std::string_view reason);

/// Writes the `conn_drop` of a further connection of a host that ended on its own and
/// is taken out of its chain (the entry and its first connection stay).
void note_chain_drop(SshConn& dropped);

/// The settings a pooled entry is compared by: the host without tags, note,
/// encoding, facts and expires.
Host connection_settings(const Host& host);

}  // namespace vorn
