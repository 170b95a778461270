#include "core/time.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace vorn {
namespace {

// The UTC breakdown, for the rare instant the C library cannot place in the local zone.
os::LocalTime utc_breakdown(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd(day);
  auto in_day = floor<milliseconds>(t - day).count();
  os::LocalTime lt;
  lt.year = static_cast<int>(ymd.year());
  lt.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  lt.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  lt.hour = static_cast<int>(in_day / 3'600'000);
  lt.minute = static_cast<int>(in_day / 60'000 % 60);
  lt.second = static_cast<int>(in_day / 1000 % 60);
  lt.millisecond = static_cast<int>(in_day % 1000);
  return lt;
}

}  // namespace

std::string format_rfc3339(const os::LocalTime& t) {
  long offset = std::labs(t.utc_offset_secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", t.year, t.month,
                     t.day, t.hour, t.minute, t.second, t.millisecond,
                     t.utc_offset_secs < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
}

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
  auto local = os::to_local_time(t);
  return format_rfc3339(local ? *local : utc_breakdown(t));
}

}  // namespace vorn
