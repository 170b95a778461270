#pragma once
// The records of one command on one or more hosts: what is asked (ExecParams)
// and what came back (ExecResult with its two captured streams). Field order is
// the wire order; field names are the wire keys.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vorn {

/// (first, second) texts: variable name and value, or variable and secret name.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// One exec request. Absent optional values mean "not given"; the handlers
/// decide what that means (an absent `parallel` runs 8 hosts at once).
struct ExecParams {
  std::string host{};  // host selector
  std::string command{};
  std::optional<std::uint64_t> timeout_ms{};
  bool sudo = false;
  std::optional<std::string> cwd{};
  EnvPairs env{};          // (variable, value)
  EnvPairs env_secrets{};  // (variable, secret name)
  std::optional<std::string> stdin_b64{};
  std::optional<std::uint64_t> max_output{};  // bytes
  bool pty = false;
  std::optional<std::string> encoding{};
  std::optional<std::uint64_t> parallel{};  // hosts at once

  bool operator==(const ExecParams&) const = default;
};

/// One captured output stream: the preview kept in the result and where the
/// rest went.
struct Truncated {
  std::string text{};  // the preview
  bool truncated = false;
  std::uint64_t total_bytes = 0;  // bytes of the whole stream
  std::optional<std::string> full_output_path{};
  std::uint64_t saved_bytes = 0;    // written to the capture file
  std::uint64_t dropped_bytes = 0;  // neither kept nor saved
  std::optional<std::string> partial_output_path{};
  std::optional<std::string> capture_error{};

  bool operator==(const Truncated&) const = default;
};

/// Whether some of the stream is lost: the preview is not the whole text and the file
/// does not hold it either. A failed file under a whole preview loses nothing.
inline bool output_lost(const Truncated& t) { return t.truncated && t.capture_error.has_value(); }

/// The outcome of one command on one host.
struct ExecResult {
  std::string host{};
  std::optional<std::int64_t> exit_code{};  // none: no exit status came back
  std::optional<std::string> signal{};
  Truncated stdout{};
  Truncated stderr{};
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool killed = false;
  std::optional<Error> error{};
  std::optional<std::string> hint{};
  std::optional<std::string> host_key{};
  bool cancelled = false;
  std::string execution_state{};  // "completed", "unknown", "not_started"; any text reads

  bool operator==(const ExecResult&) const = default;
};

}  // namespace vorn
