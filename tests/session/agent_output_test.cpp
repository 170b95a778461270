#include "engine/session/agent_output.hpp"

#include "engine/session/markers.hpp"
#include "engine/session/terminal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vorn {
namespace {

TEST(AgentOutput, CopyWithoutSpans) {
  // Buffer "0123456789" kept from absolute position 100.
  const std::string buffer = "0123456789";
  const struct {
    const char* what;
    std::uint64_t start, stop;
    std::vector<TuiSpan> spans;
    std::string text;
    bool skipped;
  } cases[] = {
      {"no spans", 102, 108, {}, "234567", false},
      {"span inside", 100, 110, {{103, 106}}, "0126789", true},
      {"two spans", 100, 110, {{101, 102}, {104, 108}}, "02389", true},
      {"open span", 100, 110, {{105, UINT64_MAX}}, "01234", true},
      {"span outside the range", 100, 105, {{106, 108}}, "01234", false},
      {"start before the buffer", 50, 103, {}, "012", false},
      {"span covering all", 100, 110, {{90, 120}}, "", true},
  };
  for (const auto& c : cases) {
    const SpanCopy got = copy_without_spans(buffer, 100, c.start, c.stop, c.spans);
    EXPECT_EQ(got.text, c.text) << c.what;
    EXPECT_EQ(got.skipped, c.skipped) << c.what;
  }
  // Cuts inside a character move forward to its end.
  const std::string wide = "a\u00e9b";
  EXPECT_EQ(copy_without_spans(wide, 0, 2, 4, {}).text, "b");
}

TEST(AgentOutput, MarkerLinesRemoved) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"__VORN_B_k3m9pq2x\nhello\n\n__VORN_E_k3m9pq2x_0\n", "hello\n\n"},
      {"a\n__VORN_E_k3m9pq2x_130  \nb", "a\nb"},
      {"x __VORN_B_k3m9pq2x\n", "x __VORN_B_k3m9pq2x\n"},  // not at a line start
      {"__VORN_B_short\n", "__VORN_B_short\n"},
      {"plain", "plain"},
      // The hook's installation echo, however the terminal's line edits left it.
      {"ons=(__vorn_p $precmd)'; fi\n$  export LANG=C.utf8\n", "$  export LANG=C.utf8\n"},
      {"a\n if [ -n x ]; then eval '__vorn_p(){ :; }'", "a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_marker_lines(c.in), c.out) << c.in;
}

TEST(AgentOutput, MarkerFreeTextMapsPositionsBack) {
  const struct {
    const char* what;
    std::string in;
    bool hold;
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> offsets;  // in text -> in the input
  } cases[] = {
      {"end marker between output and prompt",
       "out\n__VORN_E_k3m9pq2x_0\n$ ",
       false,
       "out\n$ ",
       {{0, 0}, {4, 4}, {5, 25}, {6, 26}}},
      {"two cuts",
       "__VORN_B_k3m9pq2x\na\n__VORN_E_k3m9pq2x_7\n",
       false,
       "a\n",
       {{0, 0}, {1, 19}, {2, 20}}},
      {"no markers", "plain\n", true, "plain\n", {{3, 3}, {6, 6}}},
      {"an unfinished marker line held back", "a\n__VORN_E_k3m9", true, "a\n", {{2, 2}}},
      {"the start of one held back", "a\n__VO", true, "a\n", {{2, 2}}},
      {"the same line kept when no marker is due", "a\n__VO", false, "a\n__VO", {{6, 6}}},
      {"a last line that is no marker kept", "a\n_x", true, "a\n_x", {{4, 4}}},
      {"a whole marker without its LF", "a\n__VORN_E_k3m9pq2x_0", true, "a\n", {{2, 2}}},
      {"a hook line and a marker",
       "x __vorn_p y\nout\n__VORN_E_k3m9pq2x_0\n$ ",
       true,
       "out\n$ ",
       {{0, 0}, {4, 17}, {5, 38}}},
  };
  for (const auto& c : cases) {
    const MarkerFreeText got = without_marker_lines(c.in, c.hold);
    EXPECT_EQ(got.text, c.text) << c.what;
    for (const auto& [n, want] : c.offsets)
      EXPECT_EQ(got.original_offset(n), want) << c.what << " at " << n;
  }
}

// How a shell that edits its line (readline) may echo a line that wraps: at the end of a
// row it prints the next row's first character, returns to the row's start with a CR
// and prints the row from there.
std::string echo_redrawing_rows(std::string_view line, std::size_t cols) {
  std::string out(line.substr(0, cols));
  for (std::size_t at = cols; at < line.size(); at += cols) {
    out += line[at];
    out += '\r';
    out.append(line.substr(at, cols));
  }
  return out;
}

// However far the echo of a line vorn typed has come, an expect finds nothing of it:
// not the start of it before vorn's words in it have come, nor a long echo whose rows a
// CR redrew, which the rendering writes over the start of the line.
TEST(AgentOutput, ExpectFindsNothingOfVornsTypingWhileItsEchoComes) {
  const std::string prompt = "user@web1:~$ ";
  for (std::string typed :
       {install_prompt_hook(), session_run_line("ls -la", "k3m9pq2x", false),
        session_run_line("ls", "k3m9pq2x", true), locale_switch_line("C.UTF-8")}) {
    typed.pop_back();
    for (const std::string& before : {std::string(), prompt}) {
      for (std::size_t cols : {80, 100}) {
        const std::string echo = echo_redrawing_rows(before + typed, cols);
        // What stands before the echo's first two characters is the shell's own.
        const std::size_t own_from = before.size() + 2;
        for (std::size_t cut = 0; cut <= echo.size(); ++cut) {
          const std::string text = "out\n" + echo.substr(0, cut);
          const std::string want = cut < own_from ? text : std::string("out\n");
          const std::string got = without_marker_lines(text, false).text;
          EXPECT_EQ(got, want) << cols << " columns, " << typed.substr(0, 20) << "... cut at "
                               << cut;
          if (got != want) break;  // the first cut that shows it is enough
        }
        EXPECT_EQ(without_marker_lines("out\n" + echo + "\r\n$ ", false).text, "out\n$ ")
            << cols << " columns, " << typed.substr(0, 20) << "... whole";
      }
    }
  }
}

// A last line that only starts like a line vorn types is searched once it goes on
// otherwise, and a prompt is searched at once.
TEST(AgentOutput, ALastLineIsHeldOnlyWhileItMayBecomeVornsEcho) {
  const struct {
    const char* last;
    bool held;
  } cases[] = {
      {"user@web1:~$ ", false},
      {"$ ", false},
      {" if [ -n", true},
      {" if [ -n \"$x\" ]; then", false},
      {" printf '%s_", true},
      {" printf 'hello'", false},
      {" export LAN", true},
      {" export LANG=C.UTF-8 LC_ALL=C.U", true},
      {" export LANG=C.UTF-8 LC_ALL=POSIX", false},
      {" export LANG=C.UTF-8 LANGUAGE=en", false},
      {"$ export LANG=C", false},  // the user's: vorn's line brings a blank of its own
  };
  for (const auto& c : cases) {
    const std::string text = std::string("out\n") + c.last;
    EXPECT_EQ(without_marker_lines(text, false).text, c.held ? std::string("out\n") : text)
        << c.last;
    // Once its line has ended it is judged as a whole line.
    EXPECT_EQ(without_marker_lines(text + "\n", false).text, text + "\n") << c.last;
  }
}

TEST(AgentOutput, ScreenText) {
  const std::vector<std::string> secrets = {"pw12345"};
  Terminal t(6, 40);
  t.feed("$ __vorn_p(){ ...\r\n$ " + session_run_line("ls", "abcdefgh", false) +
         "\r__VORN_B_abcdefgh\r\nfile pw12345\r\n");
  EXPECT_EQ(agent_screen_text(t.grid(), std::string("__VORN_B_abcdefgh"), secrets),
            "file ******\n");
  EXPECT_EQ(agent_screen_text(t.grid(), std::nullopt, secrets), "$ ls\nfile ******\n");
  Terminal old(3, 40);
  old.feed("old\r\n__VORN_B_x");
  EXPECT_EQ(agent_screen_text(old.grid(), std::string("__VORN_B_zzzzzzzz"), {}), "old\n");
}

}  // namespace
}  // namespace vorn
