#include "core/terminal_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

const std::string kE000(kEraseToEndMark);
const std::string kE001(kEraseLineMark);

TEST(TerminalText, LineEdits) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"abc\rxy", "xyc"},
      {"abc\r\n", "abc\n"},
      {"abc\r", "abc"},
      {"ab\b\bX", "Xb"},
      {"\bX", "X"},
      {"abcdef\b\b" + kE000, "abcd"},
      {"abcdef\b\b" + kE001 + "Z", "    Z"},
      {"a\nb", "a\nb"},
      {"a\x0b"
       "b",
       "ab"},
      {"a\xC2\x85"
       "b",
       "ab"},               // C1 controls are ignored
      {"a\tb\rX", "X\tb"},  // TAB takes one column
      {"中文\rx", "x文"},   // wide characters take one column too
      {"50%\r100%\ndone", "100%\ndone"},
      {"abc\r\r\nnext", "abc\nnext"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_terminal_line_edits(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(TerminalText, CleanTerminalText) {
  EXPECT_EQ(clean_terminal_text("a\tb\x1b[1m"), "ab");
  EXPECT_EQ(clean_terminal_text("50%\r100%"), "100%");
  EXPECT_EQ(clean_terminal_text("plain\ttext\bstays"), "plain\ttext\bstays");
  // With an ESC present the stripper also removes CR, so no line edit happens.
  EXPECT_EQ(clean_terminal_text("\x1b[1mab\rX"), "abX");
}

}  // namespace
}  // namespace vorn
