#include "core/control_strip.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/terminal_text.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

const std::string kE000(kEraseToEndMark);
const std::string kE001(kEraseLineMark);

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string strip_once(std::string_view text) {
  ControlStripper s;
  return s.strip(text);
}

// The same text handed over one character at a time: every sequence then goes
// through the state machine across calls instead of being read whole.
std::string strip_by_character(std::string_view text, ControlStripper::Mode mode) {
  ControlStripper s(mode);
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = pos + 1;
    while (!utf8_is_boundary(text, next)) ++next;
    s.strip_to(text.substr(pos, next - pos), out);
    pos = next;
  }
  return out;
}

TEST(ControlStripper, TranslatesOrDropsSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b]0;title\x07"
       "b",
       "ab"},
      {"a\x1b]0;title\x1b\\b", "ab"},
      {"a\x1b]0;t\xC2\x9C"
       "x\x07"
       "b",
       "ab"},  // C1 ST does not end a control string
      {"abc\x1b[3D", "abc\b\b\b"},
      {"\x1b[5C", "     "},
      {"\x1b[C", " "},
      {"\x1b[0C", " "},
      {"\x1b[1C", " "},
      {"\x1b[+1C", " "},
      {"\x1b[1;2C", " "},
      {"\x1b[+C", " "},
      {"\x1b[-2C", " "},
      {"\x1b[999C", std::string(256, ' ')},
      {"\x1b[99999999999999999999C", " "},          // beyond 64 bits
      {"\x1b[" + std::string(40, '1') + "C", " "},  // only 32 digits kept
      {"\x1b[" + std::string(31, '0') +
           "\xC3\xA9"
           "5C",
       " "},                                         // é appended at 31: invalid
      {"\x1b[" + std::string(32, '0') + "5C", " "},  // 5 dropped: zero gives 1
      {"\x1b[K", kE000},
      {"\x1b[0K", kE000},
      {"\x1b[2K", kE001},
      {"\x1b[1K", ""},
      {"\x1b[00K", ""},
      {"\x1b[G", "\r"},
      {"\x1b[1G", "\r"},
      {"\x1b[0G", "\r"},
      {"\x1b[5G", ""},
      {"\xC2\x9B"
       "2K",
       kE001},
      {"\x1b[3C\xC2\x9B"
       "2K",
       "   " + kE001},  // each sequence starts with empty parameters
      {"\x1b[?25l\x1b[H\x1b[2J", ""},
      {std::string("a\x07\x0b\x0c\x00\x7f"
                   "b",
                   7),
       "ab"},
      {"a\tb\bc\rd\ne", "a\tb\bc\rd\ne"},
      // Line ends and tabs inside long runs of text, next to sequences and controls.
      {"first line of text\r\nsecond\tline\x1b[31m red\x1b[0m\n\x0bthird line ends\r",
       "first line of text\r\nsecond\tline red\nthird line ends\r"},
      {"a\xC2\x85"
       "b",
       "ab"},  // C1 control
      {"\x1b(B"
       "x",
       "x"},
      {"\x1b"
       "7x",
       "x"},
      {"\x1b\x1b[A", "[A"},
      {"é中😀", "é中😀"},
      // Controls and DEL inside the parameters are parameters too.
      {"\x1b[1\n2C", " "},
      {"\x1b[\x7f"
       "2C",
       " "},
      {"\x1b[2\x1b"
       "C",
       " "},
      {"\x1b[2\xC3\xA9K", ""},
      {"\x1b[" + std::string(40, ' ') + "K", ""},
      {"\x1b[" + std::string(31, '2') +
           "\xC3\xA9"
           "3D",
       "\b"},
      // Many short sequences between words, as coloured logs print them; text with
      // runs longer and shorter than sixteen bytes around each control.
      {"\x1b[1;31mERROR\x1b[0m \x1b[32mok\x1b[0m \x1b[4mlink\x1b[0m x\x1b[2K\r\n",
       "ERROR ok link x" + kE001 + "\r\n"},
      {"0123456789abcdef0123\x0b"
       "456789abcdef\x1b[2C0123456789abcdef\x01",
       "0123456789abcdef0123456789abcdef  0123456789abcdef"},
      {"0123456789abcdefé0123456789abcdef\x7f"
       "0123456789abcdef\xC2\x9B"
       "C",
       "0123456789abcdefé0123456789abcdef0123456789abcdef "},
      {"\x1b]2;" + std::string(100, 't') +
           "\xE4\xB8\xAD\x07"
           "after\x1b]0;x\x1b\\end",
       "afterend"},
      // Long colour-heavy stretches: the output outgrows any fixed room made for it,
      // cursor-forward far more than the input's size, long runs after short ones.
      {repeated("\x1b[1;31mERROR\x1b[0m \x1b[32mok\x1b[0m x\x1b[2K\r\n", 300),
       repeated("ERROR ok x" + kE001 + "\r\n", 300)},
      {repeated("a\x1b[999Cb\x1b[3D", 40), repeated("a" + std::string(256, ' ') + "b\b\b\b", 40)},
      {repeated("\x1b[31mé\x07\x1b[0m中\x1b[K" + std::string(3000, 'w'), 3),
       repeated("é中" + kE000 + std::string(3000, 'w'), 3)},
      {"\x1b[", ""},
      {"\x1b[12", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_once(c.in), c.out) << "input: " << testing::PrintToString(c.in);
    EXPECT_EQ(strip_by_character(c.in, ControlStripper::Mode::kTranslate), c.out)
        << "input: " << testing::PrintToString(c.in);
    EXPECT_EQ(strip_by_character(c.in, ControlStripper::Mode::kRemoveAll), strip_ansi_escapes(c.in))
        << "input: " << testing::PrintToString(c.in);
  }
}

TEST(ControlStripper, StateCarriesAcrossChunks) {
  ControlStripper s;
  EXPECT_EQ(s.strip("x\x1b["), "x");
  EXPECT_EQ(s.state(), StripState::kControlSequence);
  EXPECT_EQ(s.strip("2Ky"), kE001 + "y");

  // An OSC spanning three chunks writes nothing until a character after its BEL.
  EXPECT_EQ(s.strip("\x1b]0;ti"), "");
  EXPECT_EQ(s.strip("tle"), "");
  EXPECT_EQ(s.state(), StripState::kControlString);
  EXPECT_EQ(s.strip("\x07z"), "z");

  EXPECT_EQ(s.strip("\x1b]x\x1b"), "");
  EXPECT_EQ(s.state(), StripState::kControlStringEscape);
  EXPECT_EQ(s.strip("\\ok"), "ok");
}

TEST(ControlStripper, RemoveAllModeKeepsOnlyLineFeeds) {
  EXPECT_EQ(strip_ansi_escapes("a\tb\x1b[1m"), "ab");
  EXPECT_EQ(strip_ansi_escapes("a\r\nb\x1b[3Dc\x1b[2K\x08"), "a\nbc");
  EXPECT_EQ(strip_ansi_escapes("a long line of text\r\n\tnext\b line\x07 of text\n"),
            "a long line of text\nnext line of text\n");
  EXPECT_EQ(strip_ansi_escapes("\x1b]0;t\x07ok"), "ok");
}

}  // namespace
}  // namespace vorn
