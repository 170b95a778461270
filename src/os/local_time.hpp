#pragma once
// The local calendar time of an instant, with the zone's offset from UTC.

#include <chrono>
#include <optional>

namespace vorn::os {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;            // 0..60 (a leap second where the zone database has one)
  int millisecond = 0;       // 0..999, truncated
  long utc_offset_secs = 0;  // east of UTC positive (tm_gmtoff)
};

/// The instant in the local time zone (localtime_r, honouring $TZ); none when the
/// instant is outside what the C library can represent.
std::optional<LocalTime> to_local_time(std::chrono::system_clock::time_point t);

}  // namespace vorn::os
