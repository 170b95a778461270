#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Utf8, ValidatesAndReplacesEachMaximalSubpart) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain"},
      {"gr\xC3\xBC\xC3\x9F \xE4\xBD\xA0 \xF0\x9F\x98\x80", true,
       "gr\xC3\xBC\xC3\x9F \xE4\xBD\xA0 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                  // overlong lead bytes are never valid
      {"\xED\xA0\x80", false, r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xE4\xBD", false, r},                      // cut short: one replacement for the subpart
      {"\xE4\xBD"
       "a",
       false, r + "a"},
      {"\xF0\x9F\x98", false, r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string bytes;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  abc\n", "abc"},
      {"\t\r\n\v\f", ""},
      {"", ""},
      {"\xE3\x80\x80"
       "a b\xC2\xA0",
       "a b"},                             // U+3000 and U+00A0
      {"\xE2\x80\xA8x\xC2\x85", "x"},      // U+2028 and U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> t = trim_unicode_whitespace(c.bytes);
    ASSERT_TRUE(t.has_value()) << c.bytes;
    EXPECT_EQ(*t, c.trimmed) << c.bytes;
  }
  EXPECT_FALSE(trim_unicode_whitespace(" \xFF ").has_value());
}

}  // namespace
}  // namespace vorn
