/*
 * Builds the one command text that reads a host's log and caps its output with a tail. The input
 * is checked first: the window text is parsed and the priority name is matched against a fixed
 * list, so a bad value is refused before a command exists. A given file then wins over the
 * platform; otherwise the OS name picks journalctl, log show or /var/log/messages. The pattern is
 * shell-quoted on its way in. A separate helper words the note for platforms where window and
 * priority have no effect.
 */
#include "engine/probe/logs_command.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/duration.hpp"
#include "core/shell_quote.hpp"

namespace vorn {
namespace {

// The journalctl command takes the priority without quoting, so a name must be in this list to get
// that far.
constexpr std::array<std::string_view, 8> kPriorities = {"emerg",   "alert",  "crit", "err",
                                                         "warning", "notice", "info", "debug"};
// The four names that select macOS's error and fault messages.
constexpr std::array<std::string_view, 4> kErrorPriorities = {"emerg", "alert", "crit", "err"};
// Without `since`, macOS reads this far back (journalctl is then not limited).
constexpr std::uint64_t kDefaultWindowSecs = 600;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string append_grep_tail(std::string command, const std::optional<std::string>& grep,
                             std::uint64_t tail) {
  // The "--" keeps a pattern that starts with a dash from being read as a grep option. The tail
  // stage comes after the filter, so it counts matching lines.
  if (grep)
    return fmt::format("{} | grep -Ei -- {} | tail -n {}", command, shell_quote(*grep), tail);
  return fmt::format("{} | tail -n {}", command, tail);
}

Result<std::string> build_logs_command(const LogsCommandInput& in) {
  std::uint64_t secs = kDefaultWindowSecs;
  if (in.since) {
    auto parsed = parse_duration(*in.since);
    if (!parsed.ok()) return Error::usage(std::move(parsed).error());
    // The cast drops fractions: 1.5 s becomes 1, and 0.5 s becomes 0, which the next step raises
    // to 1.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*parsed).count();
    // Under one second still means "the last second", never "no window".
    secs = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::max<std::int64_t>(0, whole)));
  }
  // This runs before the source is chosen, so an unknown name is an error even where the priority
  // would not be applied.
  if (in.priority && !listed(kPriorities, *in.priority)) {
    return make_error(ErrorCode::kUsage,
                      "invalid --priority '{}' (emerg|alert|crit|err|warning|notice|info|debug)",
                      *in.priority);
  }
  // With a file, the unit, window, priority and OS play no part in the command.
  if (in.file) {
    // The path goes after "--": a file named like an option ("-f") must not
    // become one (tail -f would follow the file until the time limit).
    const std::string path = remote_path_arg(*in.file);
    if (in.grep) {
      return fmt::format("grep -Ei -- {} {} | tail -n {}", shell_quote(*in.grep), path, in.tail);
    }
    return fmt::format("tail -n {} -- {}", in.tail, path);
  }
  if (in.os == "linux") {
    std::string cmd = "journalctl --no-pager -q -o short-iso";
    if (in.unit) cmd += " -u " + shell_quote(*in.unit);
    // Without `since` no window is added, because the default in `secs` is meant for macOS; 90
    // seconds gives --since=-90s.
    if (in.since) cmd += fmt::format(" --since=-{}s", secs);
    if (in.priority) cmd += " -p " + *in.priority;
    // With a pattern, the line limit must wait until after grep: journalctl's own -n would cut to
    // the newest lines first and lose older matches. Merging stderr sends journalctl's messages
    // through the same stages.
    if (in.grep) return append_grep_tail(cmd + " 2>&1", in.grep, in.tail);
    return fmt::format("{} -n {} 2>&1", cmd, in.tail);
  }
  if (in.os == "darwin") {
    std::string cmd = fmt::format("log show --style compact --last {}s", secs);
    std::string predicate;
    if (in.unit) predicate = "process == \"" + *in.unit + "\"";
    // The names from warning down to debug pass the check above but add no condition here.
    if (in.priority && listed(kErrorPriorities, *in.priority)) {
      if (!predicate.empty()) predicate += " AND ";
      predicate += "messageType == error OR messageType == fault";
    }
    // The predicate holds spaces and double quotes, so it is quoted as a whole to reach `log` as
    // one argument.
    if (!predicate.empty()) cmd += " --predicate " + shell_quote(predicate);
    return append_grep_tail(std::move(cmd), in.grep, in.tail);
  }
  if (in.unit) {
    return Error(ErrorCode::kUsage, "--unit is only supported on Linux (journald) and macOS",
                 "use --file /var/log/<name>");
  }
  return append_grep_tail("cat /var/log/messages", in.grep, in.tail);
}

std::optional<std::string> logs_filter_note(bool unfiltered,
                                            const std::optional<std::string>& since,
                                            const std::optional<std::string>& priority,
                                            std::string_view os) {
  // Nothing is said unless the log was read as is and at least one of the two options was given.
  if (!unfiltered || (!since && !priority)) return std::nullopt;
  return fmt::format("--since/--priority are not supported on {} (/var/log/messages is read as is)",
                     os);
}

}  // namespace vorn
