#include "core/duration.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vorn {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationFromMs, ExactBelowTheClockLimitAndSaturatingAbove) {
  EXPECT_EQ(duration_from_ms(0), nanoseconds(0));
  EXPECT_EQ(duration_from_ms(1500), milliseconds(1500));
  const std::uint64_t max_ms = static_cast<std::uint64_t>(nanoseconds::max().count()) / 1'000'000;
  EXPECT_EQ(duration_from_ms(max_ms), milliseconds(max_ms));
  // Beyond it the count would wrap into the past: a limit that fires at once.
  EXPECT_EQ(duration_from_ms(max_ms + 1), nanoseconds::max());
  EXPECT_EQ(duration_from_ms(UINT64_MAX), nanoseconds::max());
  EXPECT_EQ(duration_from_ms(std::uint64_t{1} << 63), nanoseconds::max());
}

TEST(ParseDuration, Accepts) {
  struct Case {
    std::string text;
    nanoseconds value;
  };
  const Case cases[] = {
      {"90", seconds(90)},
      {"1.5", milliseconds(1500)},
      {"-3", seconds(0)},
      {"-0", seconds(0)},
      {"1e9", seconds(604800)},  // a plain number is capped, not refused
      {"1e-400", seconds(0)},
      {"1e-99999999999999999999", seconds(0)},  // an exponent beyond 64 bits
      {"+2.", seconds(2)},
      {".25", milliseconds(250)},
      {"0.0000000015", nanoseconds(2)},  // rounded to the nearest nanosecond
      {"  42\t", seconds(42)},
      {"500ms", milliseconds(500)},
      {"2h", hours(2)},
      {"1h 30m", minutes(90)},
      {"1h30m", minutes(90)},
      {"1 0m", minutes(10)},  // white space inside a number is skipped
      {"7d", seconds(604800)},
      {"1w", seconds(604800)},
      {"6d 23h 59m 59s 999ms 999us 999ns", seconds(604800) - nanoseconds(1)},
      {"3\u00B5s", nanoseconds(3000)},
      {"5 seconds", seconds(5)},
  };
  for (const Case& c : cases) {
    Result<nanoseconds, std::string> r = parse_duration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.value) << c.text;
  }
}

TEST(ParseDuration, RefusesWithMessages) {
  const std::string units =
      "supported units: ns, us/\u00B5s, ms, sec, min, hours, days, weeks, months, years (and "
      "few variations)";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"inf", "invalid duration 'inf'"},
      {" NaN ", "invalid duration 'NaN'"},
      {"-Infinity", "invalid duration '-Infinity'"},
      {"1e400", "invalid duration '1e400'"},  // too large for a float: infinite
      {"1e99999999999999999999", "invalid duration '1e99999999999999999999'"},
      {"-1e99999999999999999999", "invalid duration '-1e99999999999999999999'"},
      {"0.001e400", "invalid duration '0.001e400'"},
      {"8d", "duration '8d' is longer than 7 days"},
      {" 7d 1ns ", "duration '7d 1ns' is longer than 7 days"},
      {"10 parsecs", "invalid duration '10 parsecs': unknown time unit \"parsecs\", " + units},
      {"", "invalid duration '': value was empty"},
      {"   ", "invalid duration '': value was empty"},
      {"abc", "invalid duration 'abc': expected number at 0"},
      {"5m x", "invalid duration '5m x': expected number at 3"},
      {"5m!", "invalid duration '5m!': invalid character at 2"},
      {"5!", "invalid duration '5!': invalid character at 1"},
      {"1h 30", "invalid duration '1h 30': time unit needed, for example 30sec or 30ms"},
      {"99999999999999999999s",
       "invalid duration '99999999999999999999s': number is too large or cannot be represented "
       "without a lack of precision (values below 1ns are not supported)"},
      {"1000000000000years",
       "invalid duration '1000000000000years': number is too large or cannot be represented "
       "without a lack of precision (values below 1ns are not supported)"},
      {"1e", "invalid duration '1e': unknown time unit \"e\", " + units},
  };
  for (const Case& c : cases) {
    Result<nanoseconds, std::string> r = parse_duration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace vorn
