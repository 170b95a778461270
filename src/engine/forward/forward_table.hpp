#pragma once
// The daemon's held port forwards: one table entry per forward, the counters its
// tasks update, and the listing that folds in what the SSH connections counted.
// Lock order: the table, then an entry's `conn` slot, then a connection's
// `route_stats` or a forward's `last_error`. Every lock is held for a short
// section that never waits.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ipc/forward_records.hpp"
#include "core/result.hpp"

namespace vorn {

struct SshConn;

/// A forward's live counters, shared with its tasks (which may outlive the entry).
struct ForwardStats {
  std::mutex last_error_mutex;  // held for one copy or replacement
  std::optional<std::string> last_error;
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<bool> listener_up{false};  // remote only: the server granted the listener

  /// One more failure, and `text` as the latest.
  void record_failure(std::string text);
  /// `text` as the latest trouble, which failed no connection (an accept that waits).
  void note(std::string text);
  /// The latest failure text, if any.
  std::optional<std::string> last_error_copy();
};

/// The connection that carries a remote forward's listener (empty for local and
/// dynamic forwards). `stopped` is set by the stop under the same lock, so a
/// listener granted afterwards is never stored and is withdrawn instead.
struct ForwardSlot {
  std::mutex mutex;  // held for one look, store or take; never across a wait
  std::shared_ptr<SshConn> conn;
  bool stopped = false;
};

/// The forward's own task, seen from outside: whether it finished (read without
/// waiting) and a request to end it at its next pause.
struct ForwardTask {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> abort;  // posts the cancellation to the task's strand

  bool finished() const { return done->load(); }
};

struct ForwardEntry {
  ForwardInfo info;  // as added; never updated
  std::shared_ptr<ForwardStats> stats;
  ForwardTask task;
  std::shared_ptr<ForwardSlot> conn;
};

/// Folds what `conn` counted for the remote forward's route into `stats`, once:
/// the connection's record is removed as it is read.
void take_route_stats(SshConn& conn, const Spec& spec, ForwardStats& stats);

/// The current record of one entry: live counters, latest failure and `alive`.
ForwardInfo forward_infos_next(ForwardEntry& entry);

/// The one-line description of a forward: "local {}:{} -> ({}) {}:{}",
/// "({}) {}:{} -> local {}:{}" or "socks5 {}:{} -> out via ({})". `listening`, when
/// given, stands for the local "{bind_addr}:{bind_port}" (what "*" bound).
std::string forward_description(const std::string& host, const Spec& spec,
                                const std::optional<std::string>& listening = std::nullopt);

class ForwardTable {
 public:
  ForwardTable() = default;
  ForwardTable(const ForwardTable&) = delete;
  ForwardTable& operator=(const ForwardTable&) = delete;
  /// Aborts every forward's task (the engine is going away).
  ~ForwardTable();

  /// Every held forward's current record, oldest `created_at` first.
  std::vector<ForwardInfo> list();
  /// Held forwards, alive or not.
  std::size_t count();
  /// False (nothing inserted) when the id is already held.
  bool insert(std::string id, ForwardEntry entry);
  /// The entry under `id`, taken out of the table; none when there is none.
  std::optional<ForwardEntry> remove(const std::string& id);

 private:
  std::mutex mutex_;  // held for one pass over the table; see the lock order above
  std::unordered_map<std::string, ForwardEntry> entries_;
};

}  // namespace vorn
