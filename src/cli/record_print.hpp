#pragma once
// The printers that read a daemon answer themselves and choose the exit code:
// operation records (exec --no-wait / --yield, operation status, wait, cancel)
// and session observations. With --json the answer is printed as received.

#include <cstdint>
#include <string>

#include "core/ipc/operation_records.hpp"
#include "core/ipc/session_records.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

/// The texts of an operation record for standard output and standard error.
struct RecordText {
  std::string stdout;
  std::string stderr;
};
RecordText format_operation_record(const Record& record);

/// The exit code of an operation record. A record whose state is not queued,
/// running, unknown or cancelled and that carries neither results nor an
/// error ("failed" without a reason, an unlisted state) did not succeed: 125.
std::int64_t operation_exit_code(const Record& record, bool unfinished_is_timeout);

/// Reads the value as an operation record, prints it and gives the exit code;
/// INTERNAL "unexpected response: {}" when it does not read (nothing printed).
Result<std::int64_t> print_operation_value(bool json, const json::Value& value,
                                           bool unfinished_is_timeout);

/// The observation text, ending with its footer and notes.
std::string format_observation(const Observation& o);
std::int64_t observation_exit_code(const Observation& o, bool require_completion);

/// Reads the value as an observation, prints it and gives the exit code;
/// INTERNAL "unexpected response: {}" when it does not read (nothing printed).
Result<std::int64_t> print_observation_value(bool json, const json::Value& value,
                                             bool require_completion);

/// Prints an observation the caller read from `received` (the JSON form prints
/// `received` as it came) and gives the exit code.
std::int64_t emit_observation(bool json, const json::Value& received, const Observation& o,
                              bool require_completion);

}  // namespace vorn
