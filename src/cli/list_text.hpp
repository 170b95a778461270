#pragma once
// Pure text formatters of decoded results: short durations, findings, job
// blocks, screens, listings and forwards. None prints or fails.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/ipc/file_records.hpp"
#include "core/ipc/forward_records.hpp"
#include "core/ipc/job_records.hpp"
#include "core/ipc/probe_records.hpp"
#include "core/ipc/session_records.hpp"
#include "core/json/value.hpp"

namespace vorn {

/// "59s", "1m0s", "1h0m", "1d1h" (seconds dropped from hours, minutes from days).
std::string format_duration_short(std::uint64_t secs);

/// "  [{label}] {message}\n" and "      try: {suggestion}\n" per finding.
std::string format_findings(std::span<const Finding> findings);

std::string format_job_header(const JobStatus& status, bool with_command);
/// The chunk of a job log and its footer.
std::string format_job_logs(const JobLogs& logs);
json::Value job_logs_to_value(const JobLogs& logs);

std::string format_screen(const ScreenSnapshot& snapshot);
/// A name as text answers show it: a backslash doubled, LF, CR and TAB as \n, \r and
/// \t, every other control character (and any byte that is no UTF-8) as \xHH per byte.
std::string escape_name_controls(std::string_view name);
std::string format_ls_entries(std::span<const Entry> entries);
std::string format_forward_line(const ForwardInfo& forward);
/// The text of `forward stop ID` from its answer: what became of a remote forward's
/// listener follows when the answer's `last_error` tells (its connection stalled).
std::string format_forward_stopped(const std::string& id, const json::Value& answer);
std::string prompt_kind_name(PromptKind kind);

/// The text of `daemon status` from its answer; missing keys print defaults.
std::string format_daemon_status(const json::Value& status);

}  // namespace vorn
