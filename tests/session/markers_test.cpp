/*
 * Checks both directions of the talk with a remote shell: reading prompt marks out of its output,
 * and building the lines typed into it. The scanner takes output in chunks of any size and returns
 * text pieces and marks in order, leaving an unfinished mark in a carry string that the caller
 * must pass to the next call. The line tests pin the exact text of the prompt hook and of the run
 * line, since one is embedded in the other and the markers they print are searched for in the
 * output.
 */
#include "engine/session/markers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

using Segments = std::vector<MarkSegment>;

const std::string kEsc = "\x1b";

// A mark runs from ESC to BEL; the content goes in as it is, so a test can leave out the semicolon
// or the number.
std::string mark(std::string_view content) {
  return kEsc + "]6973;P" + std::string(content) + "\x07";
}

// Adjacent text pieces merged, so results of different chunkings compare equal.
void append_merged(Segments& into, Segments more) {
  // A cut inside plain text yields two pieces where the unsplit stream yields one; joining
  // neighbours removes that difference, while a mark between them still keeps them apart.
  for (auto& s : more) {
    if (!into.empty() && std::holds_alternative<std::string>(into.back()) &&
        std::holds_alternative<std::string>(s)) {
      std::get<std::string>(into.back()) += std::get<std::string>(s);
    } else {
      into.push_back(std::move(s));
    }
  }
}

TEST(PromptMarks, MarkContents) {
  // A mark whose content holds no valid number is still a mark, just without a status. Blanks and
  // a plus sign are accepted; 12345678901234567890 is beyond a signed 64-bit integer and gives no
  // status instead of a wrapped one.
  const struct {
    const char* content;
    std::optional<std::int64_t> status;
  } cases[] = {
      {";0", 0},
      {"; 7 ", 7},
      {";+5", 5},
      {";-1", -1},
      {";-9223372036854775808", INT64_MIN},
      {"", {}},
      {";", {}},
      {";abc", {}},
      {";12345678901234567890", {}},
      {"0", {}},
      {";+", {}},
  };
  for (const auto& c : cases) {
    std::string carry;
    const Segments got = scan_prompt_marks(carry, mark(c.content));
    EXPECT_EQ(got, Segments{PromptMark{c.status}}) << c.content;
    EXPECT_EQ(carry, "");
  }
}

TEST(PromptMarks, SplitAtEveryByte) {
  const std::string stream =
      "ab\u00e9c" + mark(";0") + "out\r\n" + mark(";7") + mark("") + "\u4e2d$ ";
  std::string whole_carry;
  const Segments whole = scan_prompt_marks(whole_carry, stream);
  const Segments want = {
      std::string("ab\u00e9c"), PromptMark{0}, std::string("out\r\n"), PromptMark{7}, PromptMark{},
      std::string("\u4e2d$ ")};
  ASSERT_EQ(whole, want);
  // The ends of the range are included, so an empty first chunk and an empty second chunk are
  // tried as well as cuts inside a mark or a two-byte character.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string carry;
    Segments got;
    append_merged(got, scan_prompt_marks(carry, stream.substr(0, cut)));
    append_merged(got, scan_prompt_marks(carry, stream.substr(cut)));
    EXPECT_EQ(got, want) << "cut at " << cut;
    EXPECT_EQ(carry, "");
  }
  std::string carry;
  Segments bytewise;
  for (char c : stream) {
    append_merged(bytewise, scan_prompt_marks(carry, std::string(1, c)));
    // The held tail has to stay short whatever arrives; the longest mark in this stream is 11
    // bytes.
    EXPECT_LT(carry.size(), 64u);
  }
  EXPECT_EQ(bytewise, want);
}

TEST(PromptMarks, HeldAndReleasedTails) {
  struct Case {
    const char* what;
    std::string chunk;
    Segments want;
    std::string carry;
  };
  // A tail is held back while it may still become a mark. Once an opener is followed by 100 bytes
  // without a BEL, everything is released as text, so stray bytes cannot stall the output.
  const std::vector<Case> cases = {
      {"first four bytes held", "text" + kEsc + "]69", {std::string("text")}, kEsc + "]69"},
      {"lone ESC held", "text" + kEsc, {std::string("text")}, kEsc},
      {"]6973 without ESC is text", "text]6973", {std::string("text]6973")}, ""},
      {"opener held while short",
       "x" + kEsc + "]6973;P;12",
       {std::string("x")},
       kEsc + "]6973;P;12"},
      {"opener then 100 bytes is text",
       kEsc + "]6973;P" + std::string(100, 'a'),
       {kEsc + "]6973;P" + std::string(100, 'a')},
       ""},
  };
  for (const Case& c : cases) {
    std::string carry;
    EXPECT_EQ(scan_prompt_marks(carry, c.chunk), c.want) << c.what;
    EXPECT_EQ(carry, c.carry) << c.what;
  }
  // The held bytes are joined in front of the new chunk: ESC ]69 and 73;P;3 BEL together make one
  // mark with status 3.
  std::string carry = kEsc + "]69";
  EXPECT_EQ(scan_prompt_marks(carry, "73;P;3\x07rest"),
            (Segments{PromptMark{3}, std::string("rest")}));
}

TEST(PromptHook, LineTexts) {
  const std::string hook = install_prompt_hook();
  EXPECT_EQ(hook.size(), 542u);
  EXPECT_EQ(hook.substr(0, 40), R"~( if [ -n "${BASH_VERSION-}" ]; then eval)~");
  EXPECT_EQ(hook.substr(hook.size() - 5), "; fi\n");
  // A mark needs a real ESC, so the terminal's echo of this line cannot be read as one.
  EXPECT_EQ(hook.find('\x1b'), std::string::npos);
  // The prefix is the hook without its leading blank and line feed, closed by a semicolon so that
  // a command can follow on the same line.
  EXPECT_EQ(prompt_hook_prefix(), hook.substr(1, hook.size() - 2) + ";");
}

TEST(RunLine, Forms) {
  // The command must fit on one typed line. Trailing white space is dropped, and a command with
  // control characters goes through printf '%b' in escaped form, where ESC becomes \0033.
  const struct {
    const char* command;
    bool hook;
    std::string want;
  } cases[] = {
      {"ls -la", false,
       R"~( printf '%s_%s\n' __VORN_B k3m9pq2x; eval 'ls -la'; printf '\n%s_%s_%s\n' __VORN_E k3m9pq2x "$?")~"
       "\n"},
      {"echo hi \n\t ", false,
       R"~( printf '%s_%s\n' __VORN_B k3m9pq2x; eval 'echo hi'; printf '\n%s_%s_%s\n' __VORN_E k3m9pq2x "$?")~"
       "\n"},
      {"   ", false,
       R"~( printf '%s_%s\n' __VORN_B k3m9pq2x; eval ''; printf '\n%s_%s_%s\n' __VORN_E k3m9pq2x "$?")~"
       "\n"},
      {"a\tb\nc\x1b\\", false,
       R"~( printf '%s_%s\n' __VORN_B k3m9pq2x; eval "$(printf '%b' 'a\tb\nc\0033\\')"; printf '\n%s_%s_%s\n' __VORN_E k3m9pq2x "$?")~"
       "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_run_line(c.command, "k3m9pq2x", c.hook), c.want) << c.command;
  }
  const std::string with_hook = session_run_line("true", "abcdefgh", true);
  EXPECT_EQ(
      with_hook.rfind(" " + prompt_hook_prefix() + " printf '%s_%s\\n' __VORN_B abcdefgh;", 0), 0u);
  // The marker's name and id are separate printf arguments, so the full marker appears in the
  // output but not in the echo of the typed line.
  EXPECT_EQ(with_hook.find("__VORN_B_abcdefgh"), std::string::npos);
}

}  // namespace
}  // namespace vorn
