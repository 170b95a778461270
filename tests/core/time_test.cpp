#include "core/time.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace vorn {
namespace {

Instant at(std::string_view rfc3339) { return parse_rfc3339(rfc3339)->instant; }

TEST(Time, FormatsRfc3339WithMillisecondsAndNumericOffset) {
  struct Case {
    os::LocalTime t;
    const char* expected;
  };
  const Case cases[] = {
      {{2024, 5, 1, 9, 3, 7, 42, 2 * 3600}, "2024-05-01T09:03:07.042+02:00"},
      {{2024, 5, 1, 9, 3, 7, 0, 0}, "2024-05-01T09:03:07.000+00:00"},  // never "Z"
      {{1999, 12, 31, 23, 59, 59, 999, -5 * 3600}, "1999-12-31T23:59:59.999-05:00"},
      {{2023, 11, 15, 3, 58, 20, 123, 5 * 3600 + 45 * 60}, "2023-11-15T03:58:20.123+05:45"},
      {{2023, 1, 2, 3, 4, 5, 6, -(9 * 3600 + 30 * 60)}, "2023-01-02T03:04:05.006-09:30"},
      {{2023, 1, 2, 3, 4, 5, 6, 14 * 3600}, "2023-01-02T03:04:05.006+14:00"},
      // An old local mean time (Dublin, -00:25:21) keeps hours and minutes only.
      {{1900, 1, 1, 0, 0, 0, 0, -(25 * 60 + 21)}, "1900-01-01T00:00:00.000-00:25"},
      {{987, 6, 7, 8, 9, 10, 11, 0}, "0987-06-07T08:09:10.011+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.expected);
}

TEST(Time, LocalTextFollowsTheZoneAndTruncatesToMilliseconds) {
  const auto t =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'999));
  struct Case {
    const char* tz;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC0", "2023-11-14T22:13:20.123+00:00"},
      {"NPT-5:45", "2023-11-15T03:58:20.123+05:45"},
      {"EST5", "2023-11-14T17:13:20.123-05:00"},
  };
  for (const Case& c : cases) {
    test::ScopedTz tz(c.tz);
    EXPECT_EQ(local_rfc3339(t), c.expected) << c.tz;
  }
}

TEST(Rfc3339, ReadsInstantsWhateverTheOffset) {
  EXPECT_EQ(at("2025-03-14T09:26:53.589+01:00"), at("2025-03-14T08:26:53.589Z"));
  EXPECT_EQ(at("1970-01-01T00:00:00Z"), (Instant{0, 0}));
  EXPECT_EQ(at("1969-12-31T23:59:59.5Z"), (Instant{-1, 500000000}));
  for (const char* bad :
       {"2025-03-14", "2025-03-14T09:26:53", "2025-02-29T00:00:00Z", "2025-03-14T24:00:00Z",
        "2025-03-14T09:26:53.Z", "2025-03-14T09:26:53+1:00", "2025-03-14T09:26:53Zjunk", ""}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
  EXPECT_EQ(format_rfc3339_secs(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_secs(0, -(3 * 3600 + 30 * 60)), "1969-12-31T20:30:00-03:30");
}

}  // namespace
}  // namespace vorn
