#pragma once
// Reading the durations users give (`--timeout 90s`, a log window of 10m).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

/// The longest duration accepted: 7 days.
inline constexpr std::chrono::seconds kMaxDuration{604'800};

/// Reads a duration: a plain decimal number of seconds (negative counts as 0, more
/// than 7 days as 7 days), or one or more pairs of a whole number and a unit such as
/// "500ms", "90s", "1h 30m" (at most 7 days). White space around the text is ignored.
/// The error is a message quoting the trimmed text; callers make it their own error:
/// "invalid duration '{}'", "invalid duration '{}': {reason}" or
/// "duration '{}' is longer than 7 days".
Result<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text);

/// A count of milliseconds from a request as a duration; counts beyond what the
/// nanosecond clock type holds (about 292 years) become its largest value rather
/// than wrapping into the past.
std::chrono::nanoseconds duration_from_ms(std::uint64_t ms);

/// A duration of any length, as the human-readable reader gives it.
struct HumanDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below one second
};

/// Only the pairs of number and unit ("4h", "30d", "1h 30m"), with no limit of
/// length and no plain-number form. The error is the reader's own message.
Result<HumanDuration, std::string> read_human_duration(std::string_view text);

}  // namespace vorn
