/*
 * Checks how a comma-separated key spec becomes terminal input, with one byte string per key
 * press, and how bad specs are reported. Both tests walk a table of specs through keys_to_bytes,
 * one comparing the bytes and the other the error code, message and hint. The tables share no
 * state, so rows can be added or reordered freely.
 */
#include "engine/session/terminal_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

using Bytes = std::vector<std::string>;

Bytes times(std::size_t n, const std::string& b) { return Bytes(n, b); }

TEST(Keys, ToBytes) {
  const std::string esc = "\x1b";
  // The app flag changes only unmodified arrows, home and end here, from ESC [ to ESC O; ctrl-left
  // keeps the ESC [ form even with it set. A modified key carries 1 plus shift 1, alt 2 and ctrl
  // 4, so ctrl-shift-end gives 1+4+1 = 6. NUL is built with std::string(1, '\0') because the
  // literal "\0" would convert to an empty string.
  const struct {
    const char* keys;
    bool app;
    Bytes want;
  } cases[] = {
      {"down*3", false, times(3, esc + "[B")},
      {"down*3", true, times(3, esc + "OB")},
      {"down*0", false, {}},
      {"up , down", false, {esc + "[A", esc + "[B"}},
      {"home,end", true, {esc + "OH", esc + "OF"}},
      {"*", false, {"*"}},
      {"**3", false, times(3, "*")},
      {"Enter,ENTER,enter,cr,return", false, times(5, "\r")},
      {"G,g,\u00e9,:", false, {"G", "g", "\u00e9", ":"}},
      {"\\,", false, {","}},
      {"\\\\", false, {"\\"}},
      {"ctrl-A,C-a,ctrl-c,c-c,ctrl-z", false, {"\x01", "\x01", "\x03", "\x03", "\x1a"}},
      {"ctrl-@,ctrl-space", false, times(2, std::string(1, '\0'))},
      {"ctrl-[,ctrl-\\\\,ctrl-],ctrl-^,ctrl-_", false, {esc, "\x1c", "\x1d", "\x1e", "\x1f"}},
      {"alt-x,alt-X,alt-.", false, {esc + "x", esc + "x", esc + "."}},
      {"meta-enter,alt-enter", false, times(2, esc + "\r")},
      {"shift-up", false, {esc + "[1;2A"}},
      {"ctrl-left", true, {esc + "[1;5D"}},
      {"alt-right,meta-right", false, times(2, esc + "[1;3C")},
      {"ctrl-shift-end", false, {esc + "[1;6F"}},
      {"c-pgdn,shift-alt-ctrl-del", false, {esc + "[6;5~", esc + "[3;8~"}},
      {"shift-tab,backtab", false, times(2, esc + "[Z")},
      {"f1,f4,f5,f6,f9,f10,f11,f12",
       true,
       {esc + "OP", esc + "OS", esc + "[15~", esc + "[17~", esc + "[20~", esc + "[21~",
        esc + "[23~", esc + "[24~"}},
      {"tab,esc,space,backspace,bs,delete,insert,pgup,pagedown,lf",
       false,
       {"\t", esc, " ", "\x7f", "\x7f", esc + "[3~", esc + "[2~", esc + "[5~", esc + "[6~", "\n"}},
      {"comma,star,asterisk,backslash", false, {",", "*", "*", "\\"}},
      {"", false, {}},
      {" , ,, ", false, {}},
  };
  for (const auto& c : cases) {
    auto got = keys_to_bytes(c.keys, c.app);
    // Stops the whole test at the first spec that fails to parse, since there would be no value to
    // compare below.
    ASSERT_TRUE(got.ok()) << c.keys << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.keys;
  }
  // Repeat counts above 1000 are cut to 1000 without an error.
  auto many = keys_to_bytes("x*5000", false);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(*many, times(1000, "x"));
}

TEST(Keys, Errors) {
  // A repeat needs a key before the star and digits after it, so "*3" and "x*" are looked up whole
  // as names. The name is checked even when the count is zero, and a count too large to parse is
  // an error rather than being capped.
  const struct {
    const char* keys;
    const char* message;
    bool hint;
  } cases[] = {
      {"*3", "unknown key '*3'", true},
      {"x*", "unknown key 'x*'", true},
      {"a\\b", "unknown key 'a\\b'", true},
      {"c-@", "unknown key 'c-@'", true},
      {"meta-x", "unknown key 'meta-x'", true},
      {"shift-a", "unknown key 'shift-a'", true},
      {"ctrl-enter", "unknown key 'ctrl-enter'", true},
      {"alt-tab", "unknown key 'alt-tab'", true},
      {"ctrl-f5", "unknown key 'ctrl-f5'", true},
      {"up,Bogus*2,down", "unknown key 'Bogus'", true},
      {"bogus*0", "unknown key 'bogus'", true},
      {"down*99999999999999999999", "bad repeat in key 'down*99999999999999999999'", false},
  };
  for (const auto& c : cases) {
    auto got = keys_to_bytes(c.keys, false);
    ASSERT_FALSE(got.ok()) << c.keys;
    EXPECT_EQ(got.error().code, ErrorCode::kUsage);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().hint.has_value(), c.hint) << c.keys;
    if (c.hint) {
      // Pins the exact hint length, so any edit that changes it must update this number.
      EXPECT_EQ(got.error().hint->size(), 371u);
    }
  }
}

}  // namespace
}  // namespace vorn
