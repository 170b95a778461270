#pragma once
// What a recoverable operation shares with the runs of its command on each host: the
// cancel flag and each host's progress.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/notifier.hpp"
#include "core/ipc/operation_records.hpp"

namespace vorn {

/// Shared by the operation's registry entry, its task and every host run; lives as
/// long as its last holder.
class OperationLive {
 public:
  /// Raises the cancel flag for good; never blocks; wakes every listener.
  void cancel() { cancel_.notify(); }
  /// The flag's current value, without waiting.
  bool cancelled() const { return cancel_.notified(); }

  /// Sets one host's entry (the innermost lock of an operation; never held across a wait).
  void set_progress(const std::string& alias, Progress p);
  /// Sets the state of one host's entry, creating it without paths when missing.
  void record_host_state(const std::string& alias, const std::string& state);
  /// A copy of every host's entry.
  std::map<std::string, Progress> progress() const;

  /// Marks that one of its hosts' runs got its turn (its place in exec admission).
  void mark_admitted();
  /// Whether a run got its turn or began to send its command: until then the operation
  /// is still queued, whatever its record's task has begun.
  bool admitted() const;

  /// Called as one of its commands is about to go out: false once the operation has
  /// been closed to sends, and the command must not go.
  bool begin_send();
  /// Closes the operation to sends unless one has begun: true when it is closed.
  bool close_unsent();
  bool closed_unsent() const;

 private:
  friend asio::awaitable<void> wait_exec_cancel(std::shared_ptr<OperationLive> live);
  Notifier cancel_;
  mutable std::mutex progress_mutex_;
  std::map<std::string, Progress> progress_;
  bool admitted_ = false;  // under progress_mutex_, as are sending_ and closed_
  bool sending_ = false;
  bool closed_ = false;
};

/// Completes once the operation's cancel flag is true (at once when it already is).
/// Without a live state it never completes; a cancelled wait returns.
asio::awaitable<void> wait_exec_cancel(std::shared_ptr<OperationLive> live);

}  // namespace vorn
