/*
 * Checks console output with its facts passed in, so no real terminal, locale or variable decides
 * a result: which encoding to convert to, how UTF-8 text becomes bytes of it, and how JSON is
 * escaped instead. An empty optional means no conversion in all three steps. The last test covers
 * plain_decimal, which writes doubles without an exponent.
 */
#include "cli/console.hpp"

#include <gtest/gtest.h>

#include "cli/number_text.hpp"

namespace vorn {
namespace {

// Arguments follow the field order of ConsoleFacts; tty and msys are neighbouring bools, so
// swapping them would still compile.
std::optional<Encoding> choose(std::optional<std::string> var, bool tty, bool msys,
                               std::string codeset) {
  return choose_console_encoding(ConsoleFacts{std::move(var), tty, msys, std::move(codeset)});
}

TEST(Console, EncodingChoice) {
  EXPECT_EQ(choose("utf-8", false, false, "GBK"), std::nullopt);
  EXPECT_EQ(choose(" gbk ", true, false, "UTF-8"), Encoding::kGbk);
  EXPECT_EQ(choose("nonsense", false, false, "GBK"), std::nullopt);  // rules below not consulted
  // A variable set to nothing still counts as set: the same facts with std::nullopt give kGbk
  // below.
  EXPECT_EQ(choose("", false, false, "GBK"), std::nullopt);
  EXPECT_EQ(choose(std::nullopt, true, false, "GBK"), std::nullopt);
  EXPECT_EQ(choose(std::nullopt, false, true, "GBK"), std::nullopt);
  EXPECT_EQ(choose(std::nullopt, false, false, "GBK"), Encoding::kGbk);
  EXPECT_EQ(choose(std::nullopt, false, false, "CP1251"), Encoding::kWindows1251);
  EXPECT_EQ(choose(std::nullopt, false, false, "SHIFT_JIS"), Encoding::kShiftJis);
  // LANG=C: the WHATWG table would call ASCII windows-1252; a plain locale converts nothing.
  EXPECT_EQ(choose(std::nullopt, false, false, "ANSI_X3.4-1968"), std::nullopt);
  EXPECT_EQ(choose(std::nullopt, false, false, "UTF-8"), std::nullopt);
  EXPECT_EQ(choose(std::nullopt, false, false, "ISO-8859-1"), std::nullopt);
}

TEST(Console, EncodeOneQuestionMarkPerMissingCharacter) {
  EXPECT_EQ(encode_for_console_as(Encoding::kGbk, "\u4e2d\u6587"), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(encode_for_console_as(Encoding::kShiftJis, "\u65e5\u672c"), "\x93\xFA\x96\x7B");
  // U+1F600 is four UTF-8 bytes but one character, so one question mark.
  EXPECT_EQ(encode_for_console_as(Encoding::kGbk, "a\U0001F600b"), "a?b");
  EXPECT_EQ(encode_for_console_as(Encoding::kWindows1251, "\u4e2d&"), "?&");
  EXPECT_EQ(encode_for_console_as(Encoding::kShiftJis, "\u00a5\u203e\u2212"), "\x5C\x7E\x81\x7C");
  EXPECT_EQ(encode_for_console_as(std::nullopt, "\u4e2d"), "\u4e2d");
  EXPECT_EQ(encode_for_console_as(Encoding::kGbk, "plain ascii\n"), "plain ascii\n");
}

TEST(Console, JsonEscape) {
  // U+1F600 lies beyond four hex digits, so it becomes a surrogate pair: 0xF600 above 0x10000
  // splits into d83d and de00.
  EXPECT_EQ(json_escape_for_console_as(Encoding::kGbk, "{\"m\":\"\u00e9\U0001F600\"}"),
            "{\"m\":\"\\u00e9\\ud83d\\ude00\"}");
  EXPECT_EQ(json_escape_for_console_as(std::nullopt, "\"\u00e9\""), "\"\u00e9\"");
  EXPECT_EQ(json_escape_for_console_as(Encoding::kGbk, "[1]"), "[1]");
}

TEST(NumberText, PlainDecimal) {
  const std::pair<double, const char*> cases[] = {
      {12, "12"},  {3.5, "3.5"},   {0.25, "0.25"},   {12.25, "12.25"}, {-1.5, "-1.5"},
      {0, "0"},    {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {-0.0, "0"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(plain_decimal(d), text) << text;
}

}  // namespace
}  // namespace vorn
