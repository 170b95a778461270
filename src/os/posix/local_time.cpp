#include "os/local_time.hpp"

#include <time.h>

namespace vorn::os {

std::optional<LocalTime> to_local_time(std::chrono::system_clock::time_point t) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // floor, not truncation towards zero, so instants before 1970 keep millis in 0..999.
  auto whole = std::chrono::floor<seconds>(t);
  auto millis = duration_cast<milliseconds>(t - whole).count();
  time_t secs = static_cast<time_t>(whole.time_since_epoch().count());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return std::nullopt;
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.millisecond = static_cast<int>(millis);
  lt.utc_offset_secs = tm.tm_gmtoff;
  return lt;
}

}  // namespace vorn::os
