#pragma once
// Time stamps of the event log and the audit log: local time as RFC 3339 text.

#include <chrono>
#include <string>

#include "os/local_time.hpp"

namespace vorn {

/// "2024-05-01T09:03:07.042+02:00": the instant in the local time zone with exactly
/// three fractional digits (truncated, not rounded) and the numeric offset; a zero
/// offset is "+00:00", never "Z".
std::string local_rfc3339(std::chrono::system_clock::time_point t);

/// The same text for an already broken-down local time. An offset with seconds (old
/// local mean times) keeps its hours and minutes.
std::string format_rfc3339(const os::LocalTime& t);

}  // namespace vorn
