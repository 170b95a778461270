/*
 * Checks the scans that look for terminal escape sequences in a piece of output: whether it
 * redraws the screen or a line, asks for an application mode, or leaves the alternate screen.
 */
#include "engine/session/output_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

TEST(OutputScan, RedrawKind) {
  // A line redraw needs both a cursor move up and an erase; either one alone is kNone.
  const struct {
    std::string piece;
    RedrawKind kind;
  } cases[] = {
      {"\x1b[H", RedrawKind::kFull},
      {"abc\x1b[2Jdef", RedrawKind::kFull},
      {"\x1b[2A\x1b[K50%", RedrawKind::kLine},
      {"\x1b[1F\x1b[2K", RedrawKind::kLine},
      {"\x1b[A\x1b[2K", RedrawKind::kLine},
      {"\x1b[12A\x1b[K", RedrawKind::kNone},  // only one digit counts
      {"\x1b[2A only", RedrawKind::kNone},
      {"\x1b[K only", RedrawKind::kNone},
      {"ab", RedrawKind::kNone},
      {"plain text", RedrawKind::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(redraw_kind(c.piece), c.kind) << c.piece;
}

TEST(OutputScan, AppModeRequests) {
  for (const char* yes : {"\x1b[?2004h", "x\x1b[?1004h", "\x1b[?1000h", "\x1b[?1002h",
                          "\x1b[?1003h", "\x1b[?1006h", "\x1b[>1u", "\x1b[=1u"}) {
    EXPECT_TRUE(requests_app_mode(yes)) << yes + 1;
  }
  for (const char* no : {"\x1b[?2004l", "\x1b[?1049h", "?2004h", ""})
    EXPECT_FALSE(requests_app_mode(no)) << no;
}

// The result is the offset just after the last exit sequence, or 0 without one: 2 bytes of text
// plus 8 of sequence give 10.
TEST(OutputScan, AltScreenExitSplit) {
  EXPECT_EQ(alt_screen_exit_split("plain"), 0u);
  EXPECT_EQ(alt_screen_exit_split("ab\x1b[?1049lcd"), 10u);
  EXPECT_EQ(alt_screen_exit_split("\x1b[?47l x \x1b[?1047l y"), 17u);
  EXPECT_EQ(alt_screen_exit_split("\x1b[?1049l\x1b[?1049h more"), 8u);
}

}  // namespace
}  // namespace vorn
