#pragma once
// Reading the durations users give (`--timeout 90s`, a log window of 10m).

#include <chrono>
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

}  // namespace vorn
