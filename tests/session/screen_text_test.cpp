#include "engine/session/screen_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

// Builds a grid from rows of text; a cell whose style letter is 'i' is inverse, 'b' has
// palette background 4, '.' is the default style. Each character is one cell.
ScreenGrid make_grid(std::vector<std::string> text, std::vector<std::string> style,
                     std::uint16_t cols) {
  ScreenGrid g;
  g.rows = static_cast<std::uint16_t>(text.size());
  g.cols = cols;
  for (std::size_t r = 0; r < text.size(); ++r) {
    std::vector<ScreenCell> row;
    for (std::size_t c = 0; c < cols; ++c) {
      ScreenCell cell;
      if (c < text[r].size() && text[r][c] != '_') cell.text = std::string(1, text[r][c]);
      const char s = r < style.size() && c < style[r].size() ? style[r][c] : '.';
      cell.inverse = s == 'i';
      if (s == 'b') cell.background = {CellColor::Kind::kIndexed, 4};
      row.push_back(cell);
    }
    g.cells.push_back(std::move(row));
  }
  return g;
}

TEST(ScreenText, MarksNonDominantStyles) {
  struct Case {
    const char* what;
    std::vector<std::string> text, style;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain screen", {"ab c", "", "x"}, {}, "ab c\n\nx\n"},
      {"inverse menu line, blanks before the mark",
       {"one  ", "  two", "three"},
       {".....", "iiiii", "....."},
       "one\n  \u00abtwo\u00bb\n"
       "three\n"},
      {"dominant background: default cells are marked",
       {"abcd", "efgh", "xy"},
       {"bbbb", "bbbb", ".."},
       "abcd\nefgh\n\u00abxy\u00bb\n"},
      {"two non-dominant styles form one run",
       {"aaaaa xyz"},
       {".....ibbi"},
       "aaaaa \u00abxyz\u00bb\n"},
      {"a dominant cell ends the run, blanks after stay outside",
       {"aaaa xy  z"},
       {"....iiii.."},
       "aaaa \u00abxy\u00bb  z\n"},
      {"blank rows stay as empty lines", {"", "", ""}, {}, "\n\n\n"},
  };
  for (const Case& c : cases) {
    const auto grid = make_grid(c.text, c.style, 10);
    EXPECT_EQ(screen_to_text(grid), c.want) << c.what;
  }
  EXPECT_EQ(screen_to_text(ScreenGrid{}), "");
}

TEST(ScreenText, WideCharacterWrittenOnce) {
  ScreenGrid g;
  g.rows = 1;
  g.cols = 4;
  g.cells.push_back({ScreenCell{"\u4e2d"}, ScreenCell{"", true}, ScreenCell{"x"}, ScreenCell{}});
  EXPECT_EQ(screen_to_text(g), "\u4e2dx\n");
}

TEST(ScreenText, RawOffsetForRendered) {
  const std::string raw = "ab\bc\u00e9d";
  EXPECT_EQ(raw_offset_for_rendered("", 3), 0u);
  EXPECT_EQ(raw_offset_for_rendered(raw, 0), 0u);
  EXPECT_EQ(raw_offset_for_rendered(raw, 1000), raw.size());
  for (std::size_t n = 0; n <= 6; ++n) {
    const std::size_t off = raw_offset_for_rendered(raw, n);
    EXPECT_TRUE(off == raw.size() || (static_cast<unsigned char>(raw[off]) & 0xC0) != 0x80) << n;
  }
  EXPECT_EQ(raw_offset_for_rendered("hello world", 5), 5u);
}

TEST(ScreenText, FingerprintIgnoresDigitsAndSpinners) {
  EXPECT_EQ(screen_fingerprint("time 12:34 \u280b working"),
            screen_fingerprint("time 09:59 \u2819 working"));
  EXPECT_EQ(screen_fingerprint("\u25d0"), screen_fingerprint("\u2022"));
  EXPECT_NE(screen_fingerprint("done"), screen_fingerprint("dome"));
}

TEST(ScreenText, SnapshotText) {
  const std::vector<std::string> secrets = {"hunter22"};
  EXPECT_EQ(snapshot_screen_text("x __vorn_p y\n__vorn_p\n", secrets), "");
  std::string screen = "top\n";
  for (int i = 0; i < 10; ++i) screen += "\n";
  screen += "pw hunter22\n";
  EXPECT_EQ(snapshot_screen_text(screen, secrets),
            "top\n   [\u00d7 10 identical rows]\npw ******\n");
}

}  // namespace
}  // namespace vorn
