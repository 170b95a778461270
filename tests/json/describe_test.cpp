#include "core/json/describe.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json/content.hpp"
#include "core/json/value.hpp"

namespace vorn::json {
namespace {

TEST(JsonDescribe, ValuesFound) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(std::uint64_t{0}), "integer `0`"},
      {Value(std::numeric_limits<std::int64_t>::min()), "integer `-9223372036854775808`"},
      {Value(1000.0), "floating point `1000.0`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value(1e20), "floating point `1e20`"},
      {Value(std::nan("")), "floating point `NaN`"},
      {Value(""), "string \"\""},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.v), c.text);
  EXPECT_EQ(describe(Content(Content::Map{})), "map");
  EXPECT_EQ(describe(Content(std::int64_t{-3})), "integer `-3`");
}

TEST(JsonDescribe, StringsAreQuotedWithEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain text", R"(string "plain text")"},
      {"q\"b\\", R"(string "q\"b\\")"},
      {"\n\r\t", R"(string "\n\r\t")"},
      {std::string("\0", 1), R"(string "\0")"},
      {"\x01\x1f\x7f", R"(string "\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85\xc2\xa0\xc2\xad", R"(string "\u{85}\u{a0}\u{ad}")"},  // NEL, NBSP, soft hyphen
      {"\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf", R"(string "\u{200b}\u{2028}\u{feff}")"},
      {"\xee\x80\x80\xee\x80\x8f", R"(string "\u{e000}\u{e00f}")"},  // private use
      {"\xef\xbf\xbf", R"(string "\u{ffff}")"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 /'",
       "string \"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 /'\""},
      {"a\xff"
       "b",
       R"(string "a\xffb")"},  // bytes that are no UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(describe_string(c.in), c.out) << c.out;
}

TEST(JsonDescribe, Messages) {
  EXPECT_EQ(missing_field("host").text(), "missing field `host`");
  EXPECT_EQ(duplicate_field("method").text(), "duplicate field `method`");
  EXPECT_EQ(invalid_type("integer `5`", "a string").text(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(invalid_value("integer `65536`", "u16").text(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(invalid_length(1, "struct ExecParams with 12 elements").text(),
            "invalid length 1, expected struct ExecParams with 12 elements");
  EXPECT_FALSE(missing_field("x").position().has_value());

  const std::string_view one[] = {"shell"};
  const std::string_view two[] = {"local", "remote"};
  const std::string_view three[] = {"local", "remote", "dynamic"};
  EXPECT_EQ(unknown_variant("x", {}).text(), "unknown variant `x`, expected there are no variants");
  EXPECT_EQ(unknown_variant("x", one).text(), "unknown variant `x`, expected `shell`");
  EXPECT_EQ(unknown_variant("x", two).text(), "unknown variant `x`, expected `local` or `remote`");
  EXPECT_EQ(unknown_variant("Local", three).text(),
            "unknown variant `Local`, expected one of `local`, `remote`, `dynamic`");
}

}  // namespace
}  // namespace vorn::json
