#pragma once
// The record of every dispatched request: the event `request` always, and a line of
// audit.jsonl for every method but the quiet ones. Commands and typed text are kept
// in a short form; pastes are described, not copied.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/audit_log.hpp"
#include "core/ipc/request.hpp"

namespace vorn {
namespace json {
class Value;
}

/// Bytes of a command or typed text kept in a record.
inline constexpr std::size_t kAuditTextBytes = 500;

/// The text when it has at most 500 bytes; else its longest prefix of at most 500
/// bytes ending on a character boundary, then "…".
std::string truncate_with_ellipsis(std::string_view text);

/// Sets the record's host, command and target from the request, by method.
void summarize_request_for_audit(AuditRecord& record, const Request& request);

/// For a request of the method answered with a value: the record's error when that value
/// tells of one of vorn's own failures (a time limit that ran out, a kill, a lost
/// connection, an outcome nobody knows), in the answer's own words; none when it is a
/// success, whatever exit code the command or job gave. The answer is not changed.
/// With `background_run` (see is_background_run) a session run's limit is no failure.
std::optional<std::string> value_failure_note(std::size_t method, const json::Value& answer,
                                              bool background_run = false);

/// A `session run --no-wait`: it reaches the daemon as a run with a one-second limit (the
/// wire has no flag of its own for it), and a run still going after that second did what
/// was asked.
bool is_background_run(const Request& request);

/// ping, daemon_status, session_screen, session_peek, session_list, forward_list:
/// an event, no audit line.
bool is_quiet_method(std::size_t method);

}  // namespace vorn
