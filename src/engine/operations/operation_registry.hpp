#pragma once
// Recoverable operations: commands started under a caller-chosen id, bound for good to
// the fingerprint of their request, run by one detached task each and recorded in one
// file each in the home's `operations` folder, so that their outcome survives the
// daemon. Locks are taken in the order: the registry's map, an entry's record, its
// live progress; never the other way round.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/home.hpp"
#include "core/ipc/exec_records.hpp"
#include "core/ipc/operation_records.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "engine/exec/operation_live.hpp"

namespace vorn {

/// Whether a state is "queued" or "running".
bool is_active_state(std::string_view state);

/// Runs one operation's command on its hosts (the engine's fan-out): an Error for the
/// execution as a whole, or one result per host. Each host's run listens to the live
/// state's cancel flag and marks its host "sent" in its progress.
class OperationExecutor {
 public:
  virtual ~OperationExecutor() = default;
  virtual asio::awaitable<Result<std::vector<ExecResult>>> exec_hosts_for_operation(
      ExecParams params, std::shared_ptr<OperationLive> live) = 0;
};

/// One operation, shared by the registry's map and the operation's task.
struct OperationEntry {
  std::shared_ptr<OperationLive> live = std::make_shared<OperationLive>();
  std::mutex record_mutex;  // only its holder changes `record`; held across its writes
  Record record;
  /// The file lacks what `record` says (its final write, or the one that closed it,
  /// failed): the entry stays in memory, answered from there, and is written again
  /// until it lands. Under record_mutex.
  bool unsaved = false;

  /// A copy of the record; an active one with the live progress copied into `hosts`.
  Record snapshot();
};

class OperationRegistry : public std::enable_shared_from_this<OperationRegistry> {
 public:
  /// `limit`: the most operations active at once; tasks are spawned on `ex`.
  OperationRegistry(DataHome home, std::uint64_t limit, asio::any_io_executor ex);

  /// Admits an operation: the existing record when the id already belongs to the same
  /// request, ALREADY_EXISTS when to another, BUSY at the limit; otherwise writes the
  /// record "queued" (every host "not_started") and spawns its task. Blocks on the
  /// host inventory and the record file.
  Result<Record> start(std::shared_ptr<OperationExecutor> engine, std::string id,
                       ExecParams params);
  /// The live entry's snapshot, else the record file (turning a stale active one
  /// into "unknown").
  Result<Record> status(std::string_view id);
  /// Polls status every 100 ms while active, at most min(timeout, 90 s).
  asio::awaitable<Result<Record>> wait(std::string id, std::chrono::nanoseconds timeout);
  /// A piece of a host's captured output: {id, host, stream, text, next_offset, state}.
  Result<json::Value> read_output(std::string_view id, const std::optional<std::string>& host,
                                  std::string_view stream, std::uint64_t offset,
                                  std::uint64_t limit);
  /// Raises the cancel flag of an active operation; answers its status. The entry and
  /// the record are read on the blocking pool; the flag is raised back on the caller's
  /// executor, a thread of the context its listeners wait on (a notifier fires only
  /// there: the caller's context may be gone by the time a blocking job runs).
  asio::awaitable<Result<Record>> cancel(std::string id);
  /// Raises the cancel flag of every active operation, as `cancel` does.
  asio::awaitable<void> cancel_all();
  /// Summaries of the active operations and the record files (1000 at most), newest
  /// first, unreadable ones last. IO "read {folder}: {system text}" (file_error) when the
  /// operations folder is there but cannot be listed.
  Result<std::vector<json::Value>> list();
  std::size_t active_count();
  /// Writes again the records whose files lack them (see OperationEntry::unsaved); the
  /// number still not written. With `last` (the daemon stops), those that still fail are
  /// given up, each said with what its file will read instead.
  std::size_t write_unsaved(bool last = false);
  /// A stop that leaves operations running: each active one not cancelled none of whose
  /// commands has gone out is closed to sends, so that it never runs, and recorded
  /// "failed" with `why` of its hosts' names (joined by ", "). Blocks on the record files.
  void close_unsent(const std::function<Error(const std::string& hosts)>& why);

  const DataHome& home() const { return home_; }

  // The record files.

  /// The id rule (1..80 of A-Z a-z 0-9 - _) and the id's file path.
  static Result<std::string> record_path(const DataHome& home, std::string_view id);
  /// Writes the record's file atomically; `synced` also flushes file and folder, for
  /// the writes that must survive a power loss (the first and the last).
  static Result<void> persist(const DataHome& home, const Record& record, bool synced);
  /// The write that settles an entry's record (its final state, or its closing): synced;
  /// a failure keeps the text in `persistence_error`, marks the entry unsaved and says
  /// so among the home's unwritten records; a success after such a failure ends that.
  /// Record lock held.
  static void settle(const DataHome& home, OperationEntry& entry);
  /// Reads an id's file; one left "queued" or "running" by a stopped daemon becomes
  /// "unknown" with the restart error, and is written back.
  static Result<Record> load_record(const DataHome& home, std::string_view id);
  /// SHA-256 of the params' compact JSON text, 64 lower-case hex digits.
  static std::string fingerprint(const ExecParams& params);

 private:
  Result<Record> status_locked(std::string_view id);
  std::size_t write_unsaved_locked(bool last);  // entries_mutex_ held

  const DataHome home_;
  const std::uint64_t limit_;
  asio::any_io_executor ex_;
  std::mutex entries_mutex_;  // held for a lookup, and across start's admission and status' file
  std::unordered_map<std::string, std::shared_ptr<OperationEntry>> entries_;
};

/// The body of one operation's task (detached). `started` is when start spawned it.
asio::awaitable<void> run_operation(std::shared_ptr<OperationExecutor> engine,
                                    std::shared_ptr<OperationRegistry> registry,
                                    std::shared_ptr<OperationEntry> entry, ExecParams params,
                                    std::chrono::steady_clock::time_point started);

}  // namespace vorn
