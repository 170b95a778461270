#pragma once
// The one shell command `logs` runs on a host: the system journal on Linux,
// the unified log on macOS, /var/log/messages elsewhere, or a log file; then
// the pattern and the tail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

/// What the command is built from, as the `logs` arm hands it over.
struct LogsCommandInput {
  std::string os;  // `uname -s` lowered: linux, darwin, freebsd ...
  std::optional<std::string> unit;
  std::optional<std::string> file;   // a path on the host
  std::optional<std::string> since;  // a duration text; the caller puts "24h" for a lone grep
  std::optional<std::string> grep;   // extended regular expression, case ignored
  std::optional<std::string> priority;
  std::uint64_t tail = 0;  // the most lines shown
};

/// The command text. USAGE errors (no hint unless stated): the duration
/// reader's text for `since`; "invalid --priority '{}' (emerg|...|debug)";
/// "--unit is only supported on Linux (journald) and macOS" with the hint
/// "use --file /var/log/<name>" on other platforms without `file`.
Result<std::string> build_logs_command(const LogsCommandInput& in);

/// The command followed by the pattern filter (when given) and the tail stage.
std::string append_grep_tail(std::string command, const std::optional<std::string>& grep,
                             std::uint64_t tail);

/// The note that `since` and `priority` were not applied, for a platform whose
/// system log is read as is (`unfiltered`: no `file`, neither Linux nor macOS).
std::optional<std::string> logs_filter_note(bool unfiltered,
                                            const std::optional<std::string>& since,
                                            const std::optional<std::string>& priority,
                                            std::string_view os);

}  // namespace vorn
