#pragma once
// RFC 3339 times: the time stamps of the event log and the audit log (local time
// with milliseconds), and the times stored in hosts.toml, parsed to an instant
// (whatever the offset) and written with whole seconds and a numeric offset.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/local_time.hpp"

namespace vorn {

/// "2024-05-01T09:03:07.042+02:00": the instant in the local time zone with exactly
/// three fractional digits (truncated, not rounded) and the numeric offset; a zero
/// offset is "+00:00", never "Z".
std::string local_rfc3339(std::chrono::system_clock::time_point t);

/// The same text for an already broken-down local time. An offset with seconds (old
/// local mean times) keeps its hours and minutes.
std::string format_rfc3339(const os::LocalTime& t);

/// A point in time: seconds since 1970-01-01T00:00:00Z plus nanoseconds.
struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // 0..999999999
  auto operator<=>(const Instant&) const = default;
};

struct Rfc3339Time {
  Instant instant;
  int offset_secs = 0;  // east of UTC positive; "Z" is 0
};

/// "2025-03-14T09:26:53.589+01:00", "…Z", a "t" or blank separator and a
/// lower-case "z" are read; any other text gives none.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

/// "YYYY-MM-DDTHH:MM:SS+hh:mm" for the instant seen at the offset (a zero
/// offset is "+00:00"); none for a year outside 0..9999.
std::optional<std::string> format_rfc3339_secs(std::int64_t unix_secs, int offset_secs);

/// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);

/// The current time.
Instant now_instant();

}  // namespace vorn
