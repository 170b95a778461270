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
