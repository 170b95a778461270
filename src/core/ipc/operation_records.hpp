#pragma once
// The stored record of one recoverable operation (one file per operation in
// the home's `operations` folder) and its per-host progress.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/ipc/exec_records.hpp"

namespace vorn {

/// Per-host progress: "not_started" when the operation is created, "sent" once
/// the command has gone to the host (with the two capture files).
struct Progress {
  std::string state{};
  std::optional<std::string> stdout_path{};
  std::optional<std::string> stderr_path{};

  bool operator==(const Progress&) const = default;
};

/// One recoverable operation. `hosts` is ordered by the bytes of the host
/// names, which is also the order in which it is written.
struct Record {
  std::string id{};
  std::string state{};  // queued, running, completed, cancelled, failed, unknown
  std::string created_at{};
  std::map<std::string, Progress> hosts{};
  std::optional<std::vector<ExecResult>> result{};
  std::optional<Error> error{};
  std::optional<std::string> persistence_error{};
  std::string fingerprint{};  // SHA-256 of the exec_start params' compact text
  /// Only in answers, never in the file: the daemon holds content of this record that
  /// its file lacks (a write failed), and writes it again until it lands.
  bool unsaved = false;

  bool operator==(const Record&) const = default;
};

}  // namespace vorn
