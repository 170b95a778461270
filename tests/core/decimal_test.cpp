#include "core/decimal.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vorn {
namespace {

// What both readers make of one text; `with_sign` is read_decimal_with_sign's.
template <class T>
struct Case {
  std::string text;
  std::optional<T> plain;
  std::optional<T> with_sign;
};

// The same table for every unsigned width, around that width's largest value.
template <class T>
void check_unsigned(const std::string& max_plus_one) {
  constexpr T kMax = std::numeric_limits<T>::max();
  const std::string max = std::to_string(kMax);
  const std::optional<T> none;
  const Case<T> cases[] = {
      {"", none, none},
      {"0", T{0}, T{0}},
      {"7", T{7}, T{7}},
      {"007", T{7}, T{7}},
      {"+1", none, T{1}},
      {"+007", none, T{7}},
      {"+", none, none},
      {"++1", none, none},
      {"+-1", none, none},
      {"-1", none, none},
      {"-0", none, none},
      {" 1", none, none},
      {"1 ", none, none},
      {"+ 1", none, none},
      {"1\n", none, none},
      {"1x", none, none},
      {"x1", none, none},
      {"0x10", none, none},
      {"1.0", none, none},
      {"1e3", none, none},
      {"1_000", none, none},
      {"\xD9\xA1", none, none},  // ARABIC-INDIC DIGIT ONE: a digit, but not ASCII
      {max, kMax, kMax},
      {"000" + max, kMax, kMax},
      {"+" + max, none, kMax},
      {max_plus_one, none, none},
      {"+" + max_plus_one, none, none},
      {max + "0", none, none},
      {"99999999999999999999999999999999", none, none},
  };
  for (const Case<T>& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(read_decimal<T>(c.text), c.plain);
    EXPECT_EQ(read_decimal_with_sign<T>(c.text), c.with_sign);
  }
}

TEST(Decimal, UnsignedTextsOfEveryWidth) {
  {
    SCOPED_TRACE("uint16_t");
    check_unsigned<std::uint16_t>("65536");
  }
  {
    SCOPED_TRACE("uint32_t");
    check_unsigned<std::uint32_t>("4294967296");
  }
  {
    SCOPED_TRACE("uint64_t");
    check_unsigned<std::uint64_t>("18446744073709551616");
  }
}

TEST(Decimal, SignedTextsReachBothEnds) {
  using I = std::int64_t;
  const std::optional<I> none;
  const Case<I> cases[] = {
      {"0", I{0}, I{0}},
      {"-0", none, I{0}},
      {"+0", none, I{0}},
      {"-12", none, I{-12}},
      {"-007", none, I{-7}},
      {"-", none, none},
      {"--1", none, none},
      {"-+1", none, none},
      {"+-1", none, none},
      {"- 1", none, none},
      {"-1x", none, none},
      {"9223372036854775807", std::numeric_limits<I>::max(), std::numeric_limits<I>::max()},
      {"9223372036854775808", none, none},
      {"-9223372036854775808", none, std::numeric_limits<I>::min()},
      {"-9223372036854775809", none, none},
  };
  for (const Case<I>& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(read_decimal<I>(c.text), c.plain);
    EXPECT_EQ(read_decimal_with_sign<I>(c.text), c.with_sign);
  }
}

}  // namespace
}  // namespace vorn
