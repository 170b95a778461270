#include "engine/session/screen_text.hpp"

#include "engine/session/markers.hpp"
#include "engine/session/terminal.hpp"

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

// The grid of a terminal fed with what a shell printed.
ScreenGrid screen_of(std::uint16_t rows, std::uint16_t cols, std::string_view bytes) {
  Terminal t(rows, cols);
  t.feed(bytes);
  return t.grid();
}

TEST(ScreenText, SnapshotText) {
  const std::vector<std::string> secrets = {"hunter22"};
  EXPECT_EQ(snapshot_screen_text(screen_of(3, 20, "x __vorn_p y\r\n__vorn_p"), secrets), "");
  std::string screen = "top\r\n";
  for (int i = 0; i < 10; ++i) screen += "\r\n";
  screen += "pw hunter22";
  EXPECT_EQ(snapshot_screen_text(screen_of(12, 20, screen), secrets),
            "top\n   [\u00d7 10 identical rows]\npw ******\n");
}

// What vorn types into a shell and makes it print, as a terminal shows it: the echo of
// its lines wraps over as many rows as the width asks for and may begin in the history.
TEST(ScreenText, VornsOwnLinesLeftOutAtAnyWidth) {
  const std::string prompt = "user@web1:~$ ";
  auto typed = [](std::string line) {  // the echo of a typed line, Enter echoed as CR LF
    line.pop_back();
    return line + "\r\n";
  };
  auto run = [&](std::string_view command, std::string_view id, bool hook,
                 std::string_view output) {
    return prompt + typed(session_run_line(command, id, hook)) + "__VORN_B_" + std::string(id) +
           "\r\n" + std::string(output) + "\r\n__VORN_E_" + std::string(id) + "_0\r\n";
  };
  const std::string opening =
      "Welcome\r\n" + typed(install_prompt_hook()) + typed(locale_switch_line("C.utf8")) + prompt +
      typed(install_prompt_hook()) + prompt + typed(locale_switch_line("C.utf8"));
  const struct {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"the hook and the locale switch, typed ahead and again after the prompt", opening + prompt,
       "Welcome\nuser@web1:~$"},
      {"a run: the command after its prompt, its output, no markers",
       run("ls / | head -1", "k3m9pq2x", false, "bin\r\n") + prompt,
       "user@web1:~$ ls / | head -1\nbin\nuser@web1:~$"},
      {"a run line carrying the hook, a quote in the command",
       run("echo 'it''s'", "a2b3c4d5", true, "its\r\n") + prompt,
       "user@web1:~$ echo 'it''s'\nits\nuser@web1:~$"},
      {"a command with a line break, typed in the printf form",
       run("echo a\necho b", "zzzz2222", false, "a\r\nb\r\n") + prompt,
       "user@web1:~$ echo a\\necho b\na\nb\nuser@web1:~$"},
      {"no output: the run line's own line break goes with its end marker",
       run("true", "q2w3e4r5", false, "") + prompt, "user@web1:~$ true\nuser@web1:~$"},
      {"output ending in a blank line keeps it",
       run("echo; echo", "q2w3e4r5", false, "\r\n\r\n") + prompt,
       "user@web1:~$ echo; echo\n\n\nuser@web1:~$"},
      {"output without a final line break, as long as a row",
       run("printf x", "m2n3b4v5", false, std::string(40, 'x')) + prompt,
       "user@web1:~$ printf x\n" + std::string(40, 'x') + "\nuser@web1:~$"},
      {"a run still going: its echo, begin marker and a line of output",
       prompt + typed(session_run_line("sleep 9", "p2p3p4p5", false)) + "__VORN_B_p2p3p4p5\r\nwait",
       "user@web1:~$ sleep 9\nwait"},
      {"the end marker arriving without its line break yet",
       prompt + typed(session_run_line("ls", "g2g3g4g5", false)) +
           "__VORN_B_g2g3g4g5\r\nbin\r\n\r\n__VORN_E_g2",
       "user@web1:~$ ls\nbin"},
      {"someone's own lines stay", prompt + "export LANG=C LC_ALL=C\r\nprintf x\r\n" + prompt,
       "user@web1:~$ export LANG=C LC_ALL=C\nprintf x\nuser@web1:~$"},
  };
  for (const auto& c : cases) {
    // Among the widths, some that lines of vorn's own fill exactly: a full row is then
    // not taken to go on in the next (the begin and end markers at 17 and 19, the locale
    // switch after the prompt at 23, typed ahead at 33 and 11).
    for (std::uint16_t cols : {200, 80, 40, 33, 23, 19, 17, 11}) {
      // Tall enough for everything, and short enough to push the hook's first rows into
      // the history.
      for (std::uint16_t rows : {200, 3}) {
        std::string got = snapshot_screen_text(screen_of(rows, cols, c.bytes), {});
        while (got.ends_with('\n')) got.pop_back();  // the screen's blank rows below
        // The command's own lines wrap as the terminal wraps them.
        auto unwrapped = [](std::string text) {
          std::erase(text, '\n');
          return text;
        };
        if (rows == 200 && cols == 200) {
          EXPECT_EQ(got, c.want) << c.what;
        } else if (rows == 200) {
          EXPECT_EQ(unwrapped(got), unwrapped(c.want)) << c.what << " at " << cols << " columns";
        } else {
          EXPECT_TRUE(unwrapped(c.want).ends_with(unwrapped(got)))
              << c.what << " at " << cols << "x3: " << got;
        }
        for (std::string_view own : {"__VORN", "__vorn_p", "6973", "LC_ALL=C.utf8", "printf '"}) {
          EXPECT_EQ(got.find(own), std::string::npos)
              << c.what << " at " << cols << "x" << rows << ": " << got;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn
