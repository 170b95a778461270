#pragma once
// The audit log: what vorn did on remote hosts, one compact JSON line per action in
// `audit.jsonl` in the data home, with one older generation `audit.1.jsonl`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"
#include "core/result.hpp"

namespace vorn {

struct DataHome;
namespace json {
class Value;
}

/// One audited action. Keys in a line follow the field order; `ts`, `action` and `ok`
/// are always written, the optional fields only when present (never as null).
struct AuditRecord {
  std::string ts;      // local RFC 3339 time with milliseconds and the numeric offset
  std::string action;  // the request method's name, or "operation_finish"
  std::optional<std::string> host;
  std::optional<std::string> command;
  std::optional<std::string> target;
  std::optional<std::int64_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  bool ok = true;
  // The request wrapper writes "{CODE}: {message}", or "state=cancelled; ..." for an exec
  // whose client went away; operation_finish "state={state}; ...".
  std::optional<std::string> error;
  std::optional<std::uint32_t> client_pid;
  std::optional<std::string> client_cwd;

  AuditRecord() = default;
  /// A new record of `action` made at `now`: ok, every optional field absent.
  AuditRecord(std::string action, std::chrono::system_clock::time_point now);

  /// The record as one compact JSON object (no line feed); bytes of its texts that are
  /// no UTF-8 are written as U+FFFD, so the line always reads back.
  std::string to_json() const;

  bool operator==(const AuditRecord&) const = default;
};

/// The record as a JSON object, the fields as `to_json` writes them (the audit
/// command's answer, the request event's fields).
json::Value to_value(const AuditRecord& record);

/// A generation is rotated once it has grown past this size (bytes).
inline constexpr std::uint64_t kAuditLogRotateBytes = 10 * 1024 * 1024;

/// Appends the record to the home's audit log, first renaming a log larger than
/// kAuditLogRotateBytes to `audit.1.jsonl`. The size check, the rename and the write
/// run under one lock (a mutex in the process, an flock on `audit.lock` between
/// processes), so one crossing of the limit rotates once. Never fails: a record that
/// cannot be written is lost.
void append_audit_record(const DataHome& home, const AuditRecord& record);

/// Whether a record could be appended now: opens `audit.jsonl` for appending (making it
/// when missing). IO "cannot write the audit log {path}: {system text}; the request was
/// not run" with a hint by cause (file_error_hint) when it cannot.
Result<void> check_audit_log_writable(const DataHome& home);

/// The newest `tail` records (oldest first), of `audit.jsonl` and then `audit.1.jsonl`,
/// only those whose `host` equals `host` byte for byte when a filter is given. Reads
/// each file backwards in 64 KiB blocks and stops once it has enough. A file that is
/// not there has no records, and lines that are not records are left out; a file that
/// is there but cannot be read fails: IO "read {path}: {system text}" (file_error).
Result<std::vector<AuditRecord>> read_audit_records(const DataHome& home, std::uint64_t tail,
                                                    const std::optional<std::string>& host);

/// One line of the log: an object (keys in any order, unknown keys skipped, repeated
/// keys refused, optional fields missing or null) or an array of all 11 fields.
json::Result<AuditRecord> parse_audit_line(std::string_view line);

}  // namespace vorn
