#include "core/text_helpers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(MaskSecretValues, MasksEveryOccurrenceOfValuesOfThreeBytesOrMore) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string masked;
  };
  const std::vector<Case> cases = {
      // The 2-byte value stays, both occurrences of the 7-byte one go.
      {"pw=hunter2 id=ab again hunter2", {"ab", "hunter2"}, "pw=****** id=ab again ******"},
      {"nothing here", {"absent"}, "nothing here"},
      {"nothing here", {}, "nothing here"},
      {"", {"abc"}, ""},
      {"x abc y", {"", "a", "abc"}, "x ****** y"},
      {"abcabc", {"abc"}, "************"},  // adjacent occurrences stay two masks
      {"pass: 密码值", {"密码值"}, "pass: ******"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_secret_values(c.text, c.secrets), c.masked) << c.text;
  }
}

// A short value listed before a longer one that contains it must not leave the rest
// of the longer one in clear ("abc" before "abcdef" used to leave "def").
TEST(MaskSecretValues, LongerAndOverlappingValuesLeaveNothingInClear) {
  const std::vector<std::string> short_first = {"abc", "abcdef"};
  EXPECT_EQ(mask_secret_values("key=abcdef;", short_first), "key=******;");
  EXPECT_EQ(mask_secret_values("key=abc;", short_first), "key=******;");

  const std::vector<std::string> overlapping = {"abcd", "cdef"};
  EXPECT_EQ(mask_secret_values("[abcdef]", overlapping), "[******]");

  const std::vector<std::string> self_overlapping = {"aba"};
  EXPECT_EQ(mask_secret_values("ababa", self_overlapping), "******");

  // A value that looks like the mask does not mask the mask again.
  const std::vector<std::string> starry = {"s3cret", "***"};
  EXPECT_EQ(mask_secret_values("s3cret", starry), "******");
}

TEST(MaskSecretBytes, SameRuleKeepingTheLength) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"pw=hunter2 id=ab a", {"ab", "a", "hunter2"}, "pw=******* id=ab a"},
      {"[abcdef] abcabc", {"abcd", "cdef", "abc"}, "[******] ******"},
      {"pass: 密码", {"密码"}, "pass: ******"},
      {"", {"abc"}, ""},
      // One maskable value: overlapping, adjacent and chained occurrences, at the
      // text's edges, and a value that only starts or only ends in the text.
      {"ababa", {"aba"}, "*****"},
      {"abcabc x abc", {"abc"}, "****** x ***"},
      {"aaaaaaa", {"aaa", "a"}, "*******"},
      {"xaaaax", {"aaa"}, "x****x"},
      {"hunter hunter2 unter2", {"hunter2"}, "hunter ******* unter2"},
      {"no match here", {"secret"}, "no match here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_secret_bytes(c.text, c.secrets), c.masked) << c.text;
    // Each value listed twice takes the path for several values: same bytes.
    std::vector<std::string> twice = c.secrets;
    twice.insert(twice.end(), c.secrets.begin(), c.secrets.end());
    EXPECT_EQ(mask_secret_bytes(c.text, twice), c.masked) << c.text;
  }
}

// The start of a value still arriving: at least 3 bytes of it, short of the whole,
// the longest start of any value; a text that only holds one elsewhere has none.
TEST(SecretStartAtEnd, TheLongestStartOfAValueOfThreeBytesOrMore) {
  const std::vector<std::string> secrets = {"hunter22", "huntsman", "abc", ""};
  const struct {
    const char* text;
    std::size_t start;
  } cases[] = {
      {"pw: hu", 0},    {"pw: hun", 3},     {"pw: hunter2", 7}, {"pw: hunter22", 0},
      {"pw: hunts", 5}, {"hunter2 x", 0},   {"ab", 0},          {"", 0},
      {"hunhunte", 5},  {"pw: huntsma", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_start_at_end(c.text, secrets), c.start) << c.text;
  const std::vector<std::string> wide = {"密码值"};
  EXPECT_EQ(secret_start_at_end("x \xe5\xaf\x86\xe7", wide), 4u);
}

TEST(CollapseIdenticalRows, RendersScreens) {
  const std::string fold4 = "   [\u00D7 4 identical rows]";
  struct Case {
    std::string screen;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"abc\nabc\nabc\nabc\nabc\n", "abc   [\u00D7 5 identical rows]\n"},
      {"abc\nabc\nabc", "abc\nabc\nabc\n"},
      {"\n\nx\n\ny\n\n\n", "x\n\ny\n"},
      {"top\n\n\n\n\nbottom", "top\n" + fold4 + "\nbottom\n"},
      {std::string(20, '='), std::string(8, '=') + "\n"},
      {std::string(20, 'a'), std::string(20, 'a') + "\n"},
      {"a" + std::string(20, ' ') + "b", "a" + std::string(20, ' ') + "b\n"},
      {std::string(10, '9') + "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500",
       std::string(10, '9') + "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n"},
      {"row  \nrow\nrow \t\nrow\n", "row" + fold4 + "\n"},  // trailing blanks go first
      {"a\r\nb\r\n", "a\nb\n"},
      {"", ""},
      {"\n\n\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collapse_identical_rows(c.screen), c.rendered) << testing::PrintToString(c.screen);
  }
}

}  // namespace
}  // namespace vorn
