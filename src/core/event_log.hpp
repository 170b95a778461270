#pragma once
// The event log: the diagnostic trail `logs/events.jsonl` of a data home, one compact
// JSON object per line ({"ts","pid","event", the caller's fields}), rotated by size into
// "events.{n}.jsonl". Logging never fails its caller: a line that cannot be written is
// lost.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "os/file.hpp"

namespace vorn {

struct DataHome;

/// A size limit below this acts as this (bytes).
inline constexpr std::uint64_t kMinEventLogBytes = 4096;

struct EventLogSettings {
  std::uint64_t max_bytes = 32ull << 20;  // the effective limit is at least kMinEventLogBytes
  std::uint64_t keep = 10;  // rotated files kept: events.1.jsonl .. events.{keep}.jsonl
  bool enabled = true;      // false: nothing is ever created or written
};

/// One logs folder's event log. A process has one (init_event_log); tests make their own.
class EventLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// `clock` is read under the log's mutex, so lines appear in the order of their `ts`.
  EventLog(std::string logs_dir, EventLogSettings settings,
           Clock clock = &std::chrono::system_clock::now);

  /// Appends {"ts","pid","event", fields...}: a field named ts, pid or event replaces
  /// that member in its place; fields that are not an object are dropped. Never fails.
  void append(std::string_view event, json::Value fields);

  /// Opens the log now (making the folder and the file when missing), as the first
  /// append would: a process that holds it open knows later whether it went.
  void open_now();

  /// Why lines are being lost now ("{path}: {system text}" of the open or write that
  /// failed last); none while they are written, and for lines left out on purpose (the
  /// log switched off, or gone while the process ends).
  std::optional<std::string> lost() const;

 private:
  /// (Re)opens events.jsonl and measures it; `create`: makes it (and the folder) when
  /// missing.
  void open_file(bool create = true);
  /// Whether events.jsonl is still the open file; `size` gets its size now, `gone` whether
  /// nothing has the name.
  bool name_holds_open_file(std::uint64_t& size, bool& gone) const;
  void rotate();
  void append_locked(std::string_view event, json::Value& fields);
  /// Notes whether the line just tried was written (lost_), and why not.
  void note_written(bool written, int error);
  /// Takes events.lock (shared, or exclusive to rotate) within the lock wait, or at once
  /// while it is stuck; false when another process keeps it.
  bool take_lock(bool exclusive);

  mutable std::mutex mutex_;  // held for a whole append: lines never interleave
  const std::string dir_;
  const EventLogSettings settings_;
  const Clock clock_;
  os::File file_;           // none until the first append, or after a failed open
  os::FileInfo file_info_;  // which file file_ is (device and inode), when open
  std::uint64_t size_ = 0;  // the file's size when opened plus what this process wrote since
  os::File lock_;           // events.lock: shared while appending, exclusive to rotate
  bool check_end_ = true;   // the file may end mid-line (opened, failed write, others wrote)
  // Another process kept events.lock for the whole wait: appends ask once, without
  // waiting, and write without it until they have it again.
  bool lock_stuck_ = false;
  bool had_file_ = false;   // this log has been open in this process
  int open_errno_ = 0;      // why the last open of events.jsonl failed
  std::optional<std::string> lost_;  // see lost()
};

/// `event_log_max_mb` as bytes, saturating at the largest 64-bit value.
std::uint64_t event_log_bytes(std::uint64_t max_mb);

/// Sets up this process's event log in the home's `logs` folder. Only the first call
/// in a process takes effect; later calls change nothing.
void init_event_log(const DataHome& home, std::uint64_t max_bytes, std::uint64_t keep,
                    bool enabled);

/// From now on this process's logs (the event log, the audit log, the daemon's log) are
/// never made again once they went: what a process writes as it ends goes only to the
/// logs still there, so that a home deleted while its daemon or client ends stays
/// deleted. A log this process never had is still made. Never undone.
void begin_last_words();
bool in_last_words();

/// Appends to this process's event log, stamped with the current local time. Discarded
/// before init_event_log. Never fails.
void append_event(std::string_view event, json::Value fields);

/// This process's EventLog::lost(); none before init_event_log.
std::optional<std::string> event_log_lost();

/// Called, outside the log's lock, each time this process's event log starts losing
/// lines, with EventLog::lost()'s text; at once when it is losing them already. The
/// daemon says it in its own log. One hook per process; a later call replaces it.
void on_event_log_lost(std::function<void(const std::string&)> hook);

/// Says that a log's lock (`lock_path`, open as `lock`) was held by another process
/// for all of `waited`, and that its lines are written without it until it is free:
/// the event `lock_held` {"lock", "holder" ("pid N (name)", or null where the platform
/// does not tell), "waited_ms"}.
void note_lock_held(const os::File& lock, const std::string& lock_path,
                    std::chrono::milliseconds waited);

}  // namespace vorn
