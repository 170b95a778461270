#include "os/local_time.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace vorn::os {
namespace {

using test::ScopedTz;

std::chrono::system_clock::time_point at_micros(long long micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

TEST(LocalTime, BreaksDownInTheZoneOfTz) {
  // 2023-11-14T22:13:20.123999Z; POSIX TZ strings need no zone database.
  const auto t = at_micros(1'700'000'000'123'999);
  struct Case {
    const char* tz;
    int day, hour, minute;
    long offset;
  };
  const Case cases[] = {
      {"UTC0", 14, 22, 13, 0},
      {"NPT-5:45", 15, 3, 58, 5 * 3600 + 45 * 60},
      {"EST5", 14, 17, 13, -5 * 3600},
      {"XST3:30", 14, 18, 43, -(3 * 3600 + 30 * 60)},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    std::optional<LocalTime> lt = to_local_time(t);
    ASSERT_TRUE(lt.has_value()) << c.tz;
    EXPECT_EQ(lt->year, 2023) << c.tz;
    EXPECT_EQ(lt->month, 11) << c.tz;
    EXPECT_EQ(lt->day, c.day) << c.tz;
    EXPECT_EQ(lt->hour, c.hour) << c.tz;
    EXPECT_EQ(lt->minute, c.minute) << c.tz;
    EXPECT_EQ(lt->second, 20) << c.tz;
    EXPECT_EQ(lt->millisecond, 123) << c.tz;  // truncated, not rounded to 124
    EXPECT_EQ(lt->utc_offset_secs, c.offset) << c.tz;
  }
}

TEST(LocalTime, InstantsBeforeTheEpochKeepMillisecondsInRange) {
  ScopedTz tz("UTC0");
  std::optional<LocalTime> lt = to_local_time(at_micros(-1000));  // 1 ms before 1970
  ASSERT_TRUE(lt.has_value());
  EXPECT_EQ(lt->year, 1969);
  EXPECT_EQ(lt->month, 12);
  EXPECT_EQ(lt->day, 31);
  EXPECT_EQ(lt->hour, 23);
  EXPECT_EQ(lt->second, 59);
  EXPECT_EQ(lt->millisecond, 999);
}

}  // namespace
}  // namespace vorn::os
