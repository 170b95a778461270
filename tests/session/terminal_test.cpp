#include "engine/session/terminal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn {
namespace {

std::string first_line(const Terminal& t) {
  const std::string text = t.text();
  return text.substr(0, text.find('\n'));
}

// Every split point of a sequence must give the same screen as one write.
TEST(Terminal, SplitWritesGiveTheSameScreen) {
  const std::vector<std::string> inputs = {
      "a\u00e9\u4e2d\U0001F600b",  // 2-, 3- and 4-byte characters
      "\x1b]0;a title\x07"
      "after",  // OSC ended by BEL
      "\x1b]2;t\x1b\\"
      "x\x1b[31mred\x1b[0m",           // OSC ended by ST, then SGR
      "\x1b[?1049h\x1b[2J\x1b[Hfull",  // alternate screen
      "\x1bP1$r\x1b\\z",               // DCS
      "ab\x1b(Bcd",                    // charset selection
  };
  for (const std::string& in : inputs) {
    Terminal whole(5, 20);
    whole.feed(in);
    for (std::size_t cut = 1; cut < in.size(); ++cut) {
      Terminal split(5, 20);
      split.feed(in.substr(0, cut));
      split.feed(in.substr(cut));
      EXPECT_EQ(split.text(), whole.text()) << "cut at " << cut << " of " << in;
      EXPECT_EQ(split.alt_screen(), whole.alt_screen());
    }
  }
}

TEST(Terminal, ModesFollowTheProgram) {
  struct Case {
    const char* bytes;
    bool app_cursor, paste, alt;
  };
  const Case cases[] = {
      {"", false, false, false},
      {"\x1b[?1h", true, false, false},
      {"\x1b[?1h\x1b[?1l", false, false, false},
      {"\x1b[?2004h", false, true, false},
      {"\x1b[?1;2004h", true, true, false},
      {"\x1b[?2004h\x1b[?2004l", false, false, false},
      {"\x1b[?1049h\x1b[?1h", true, false, true},
      {"\x1b[?1049h\x1b[?1049l", false, false, false},
      {"\x1b[?1h\x1b[?2004h\x1b"
       "c",
       false, false, false},                     // full reset
      {"\x1b[?1h\x1b[!p", false, false, false},  // soft reset
  };
  for (const Case& c : cases) {
    Terminal t(5, 20);
    t.feed(c.bytes);
    EXPECT_EQ(t.app_cursor(), c.app_cursor) << c.bytes;
    EXPECT_EQ(t.bracketed_paste(), c.paste) << c.bytes;
    EXPECT_EQ(t.alt_screen(), c.alt) << c.bytes;
  }
  Terminal mouse(5, 20);
  mouse.feed("\x1b[?1000h");
  EXPECT_TRUE(mouse.mouse_reporting());
  mouse.feed("\x1b[?1000l");
  EXPECT_FALSE(mouse.mouse_reporting());
}

TEST(Terminal, ZeroSizeIsClamped) {
  Terminal t(0, 0);
  EXPECT_EQ(t.rows(), 1);
  EXPECT_EQ(t.cols(), 1);
  t.feed("abc\r\n");
  EXPECT_EQ(t.cursor_row(), 0);
  t.resize(0, 40);
  EXPECT_EQ(t.rows(), 1);
  EXPECT_EQ(t.cols(), 40);
}

TEST(Terminal, RepliesAreDropped) {
  // Device attributes and cursor reports would be answered by a real terminal; ours
  // must neither answer nor show anything.
  Terminal t(3, 20);
  t.feed("\x1b[c\x1b[6n\x1b[5nok");
  EXPECT_EQ(first_line(t), "ok");
}

TEST(Terminal, HistoryAndScrollback) {
  Terminal t(50, 20);
  for (int i = 1; i <= 1049; ++i) t.feed("line " + std::to_string(i) + "   \r\n");
  // 1049 lines and the empty cursor row: the top 1000 went to the history.
  EXPECT_EQ(t.history_size(), 1000u);
  EXPECT_TRUE(t.scrollback_lines(0).empty());
  const auto lines = t.scrollback_lines(120);
  ASSERT_EQ(lines.size(), 120u);
  EXPECT_EQ(lines.front(), "line 881");
  EXPECT_EQ(lines.back(), "line 1000");
  for (int i = 0; i < 2900; ++i) t.feed("x\r\n");
  EXPECT_EQ(t.history_size(), kTerminalHistoryLines);
}

TEST(Terminal, ScrollbackPastTheHistoryRepeatsVisibleRows) {
  Terminal t(3, 10);
  t.feed("a\r\nb\r\nc\r\nd\r\ne");  // history: a, b; screen: c, d, e
  EXPECT_EQ(t.scrollback_lines(4), (std::vector<std::string>{"a", "b", "c", "b"}));
}

TEST(Terminal, GrowingScreenTakesLinesBackFromHistory) {
  Terminal t(2, 10);
  t.feed("a\r\nb\r\nc");
  EXPECT_EQ(t.history_size(), 1u);
  t.resize(3, 10);
  EXPECT_EQ(t.history_size(), 0u);
  EXPECT_EQ(t.text(), "a\nb\nc\n");
}

TEST(Terminal, RowTextAndCursor) {
  Terminal t(3, 20);
  t.feed("$ ls\r\nuser@h:~$ ");
  EXPECT_EQ(t.cursor_row(), 1);
  EXPECT_EQ(t.cursor_col(), 10);
  EXPECT_EQ(t.row_text(1, 0, t.cursor_col()), "user@h:~$");
  EXPECT_EQ(t.row_text(0, 0, 20), "$ ls");
  EXPECT_EQ(t.row_text(7, 0, 20), "");
}

TEST(Terminal, AlternateScreenTextAndStyles) {
  Terminal t(3, 20);
  t.feed("main");
  t.feed("\x1b[?1049h\x1b[H\x1b[2Jmenu\r\n\x1b[7mpicked\x1b[0m\r\nother");
  EXPECT_EQ(t.text(), "menu\n\u00abpicked\u00bb\nother\n");
  t.feed("\x1b[?1049l");
  EXPECT_EQ(first_line(t), "main");
}

// A full reset (what `reset` prints) leaves the alternate screen a program
// that died left on, as a terminal's reset does, also when it comes cut in two.
TEST(Terminal, FullResetLeavesTheAlternateScreen) {
  const std::string in = "main\x1b[?1049h\x1b[2J\x1b[Hfull\033cafter";
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    Terminal t(3, 20);
    t.feed(in.substr(0, cut));
    t.feed(in.substr(cut));
    EXPECT_FALSE(t.alt_screen()) << "cut at " << cut;
    EXPECT_EQ(first_line(t), "after") << "cut at " << cut;
  }
}

// Rows taken out as though never printed: the rows below and the cursor move up, a text
// stands in for rows, the cursor's own row and the alternate screen are left alone.
TEST(Terminal, EditedRowsAndHistoryLines) {
  Terminal t(6, 10);
  t.feed("keep\r\ngo1\r\ngo2\r\nold\r\nlast\r\n$ x");
  t.edit_rows({{1, 2, std::nullopt}, {3, 1, std::string("new")}, {5, 1, std::nullopt}});
  EXPECT_EQ(t.text(), "keep\nnew\nlast\n$ x\n\n\n");
  EXPECT_EQ(t.cursor_row(), 3);
  EXPECT_EQ(t.cursor_col(), 3);
  t.feed("y");
  EXPECT_EQ(t.row_text(3, 0, 10), "$ xy");

  Terminal h(2, 4);
  h.feed("aaaa\r\nbb\r\ncc\r\ndd\r\nee\r\nf");
  ASSERT_EQ(h.history_size(), 4u);
  h.edit_history({{1, 2, std::string("zzzzz")}});  // five characters: two lines of 4 columns
  ASSERT_EQ(h.history_size(), 4u);
  EXPECT_EQ(row_plain_text(h.history_row(1), 0, 4), "zzzz");
  EXPECT_TRUE(h.history_row_wraps(1));
  EXPECT_EQ(row_plain_text(h.history_row(2), 0, 4), "z");
  EXPECT_FALSE(h.history_row_wraps(2));
  EXPECT_EQ(row_plain_text(h.history_row(3), 0, 4), "dd");

  Terminal alt(3, 10);
  alt.feed("a\r\nb\x1b[?1049hfull");
  alt.edit_rows({{0, 1, std::nullopt}});
  alt.feed("\x1b[?1049l");
  EXPECT_EQ(first_line(alt), "a");
}

TEST(Terminal, FingerprintOnlyAfterDamage) {
  Terminal t(3, 20);
  const auto first = t.fingerprint_if_damaged();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(t.fingerprint_if_damaged().has_value());
  t.feed("hello");
  const auto second = t.fingerprint_if_damaged();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(t.fingerprint_if_damaged().has_value());

  // Taken from the cells: a clock's digits and a spinner glyph do not count, text and
  // the styles the screen text marks do, and the same screen gives the same value.
  auto after = [&t](std::string_view bytes) {
    t.feed(bytes);
    return t.fingerprint_if_damaged().value_or(0);
  };
  const std::uint64_t clock = after("\x1b[H\x1b[2Jtime 12:34 \u280b working");
  EXPECT_EQ(after("\x1b[H\x1b[2Jtime 09:59 \u2819 working"), clock);
  EXPECT_NE(after("\x1b[H\x1b[2Jtime 09:59 \u2819 waiting"), clock);
  EXPECT_NE(after("\x1b[H\x1b[2J\x1b[7mtime\x1b[0m 12:34 \u280b working"), clock);
  EXPECT_NE(after("\x1b[H\x1b[2J\x1b[41mtime\x1b[0m 12:34 \u280b working"), clock);
  EXPECT_EQ(after("\x1b[H\x1b[2Jtime 12:34 \u280b working"), clock);
  EXPECT_NE(after("\x1b[H\x1b[2J\u4e2d time 12:34 \u280b working"), clock);
}

}  // namespace
}  // namespace vorn
