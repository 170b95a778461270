#include "core/encoding.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Encoding, LabelLookup) {
  struct Case {
    const char* label;
    std::optional<Encoding> expected;
  };
  const Case cases[] = {
      {"utf-8", Encoding::kUtf8},
      {"  UTF8\t\n", Encoding::kUtf8},  // ASCII whitespace around, any case
      {"latin1", Encoding::kWindows1252},
      {"ISO-8859-1", Encoding::kWindows1252},
      {"us-ascii", Encoding::kWindows1252},
      {"gbk", Encoding::kGbk},
      {"GB2312", Encoding::kGbk},
      {"gb18030", Encoding::kGb18030},
      {"euc-kr", Encoding::kEucKr},
      {"big5", Encoding::kBig5},
      {"sjis", Encoding::kShiftJis},
      {"utf-16", Encoding::kUtf16Le},
      {"iso-2022-kr", Encoding::kReplacement},
      {"x-user-defined", Encoding::kXUserDefined},
      {"iso-8859-16", Encoding::kIso8859_16},
      {"koi8-ru", Encoding::kKoi8U},
      {"parsecs", std::nullopt},
      {"utf 8", std::nullopt},
      {"", std::nullopt},
      {"\xC2\xA0utf-8", std::nullopt},  // non-ASCII space is not trimmed
      {"latin-1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoding_for_label(c.label), c.expected) << "label '" << c.label << "'";
  }
  EXPECT_EQ(encoding_name(Encoding::kShiftJis), "Shift_JIS");
  EXPECT_EQ(encoding_name(*encoding_for_label("l1")), "windows-1252");
}

// Every encoding has a working decoder and encoder: ASCII survives the round trip,
// except where the standard says otherwise.
TEST(Encoding, EveryEncodingHandlesAscii) {
  for (int i = 0; i <= static_cast<int>(Encoding::kXUserDefined); ++i) {
    const auto e = static_cast<Encoding>(i);
    SCOPED_TRACE(std::string(encoding_name(e)));
    EXPECT_EQ(encode_text(e, "plain text 123"), "plain text 123");
    if (e == Encoding::kReplacement) {
      EXPECT_EQ(decode_whole(e, "plain"), "\uFFFD");
    } else if (e == Encoding::kUtf16Be) {
      EXPECT_EQ(decode_whole(e, std::string("\0a\0b", 4)), "ab");
    } else if (e == Encoding::kUtf16Le) {
      EXPECT_EQ(decode_whole(e, std::string("a\0b\0", 4)), "ab");
    } else {
      EXPECT_EQ(decode_whole(e, "plain text 123"), "plain text 123");
    }
  }
}

TEST(Encoding, DecodesLegacyEncodings) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"windows-1252", "\x80 caf\xE9", "€ café"},
      {"latin1", "\x93q\x94", "\u201Cq\u201D"},  // latin1 reads as windows-1252
      {"gbk", "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", "中文测试"},
      {"gb18030", "\x94\x39\xFC\x36", "😀"},
      {"gbk", "5\x80", "5€"},  // the euro sign of code page 936
      {"gb18030", "\x80\xD6\xD0", "€中"},
      {"shift_jis", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
      {"euc-kr", "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
      {"big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"iso-8859-16", "\xE3\xA4", "ă€"},
      {"x-user-defined", "a\x80\xFF", "a\uF780\uF7FF"},
      {"utf-16be", std::string("\x00h\xD8\x3D\xDE\x00", 6), "h😀"},
      {"utf-16le", std::string("h\x00\x00\xD8", 4), "h\uFFFD"},  // lead surrogate at the end
      {"utf-16le",
       std::string("\x00\xDC"
                   "a\x00",
                   4),
       "\uFFFD"
       "a"},  // lone trail surrogate
      {"utf-8", "a\xFF\xC3", "a\uFFFD\uFFFD"},
      {"utf-8", "\xF0\x9F\x98", "\uFFFD"},  // a cut four-byte form is one replacement
      {"utf-8", "\xE0\x80\x41",
       "\uFFFD\uFFFD"
       "A"},  // overlong: the A is read again
      {"shift_jis", "\x93", "\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_whole(*encoding_for_label(c.label), c.bytes), c.text) << c.label;
  }
}

TEST(Encoding, ByteOrderMarkWinsOverTheLabel) {
  struct Case {
    Encoding encoding;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {Encoding::kWindows1252, "\xEF\xBB\xBFh\xC3\xA9", "hé"},
      {Encoding::kUtf8, std::string("\xFF\xFEh\x00", 4), "h"},
      {Encoding::kGbk, std::string("\xFE\xFF\x00h", 4), "h"},
      {Encoding::kUtf8, "\xEF\xBB", "\uFFFD"},  // too short to be a mark
      {Encoding::kWindows1252, "\xEF\xBBx", "ï»x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_whole(c.encoding, c.bytes), c.text) << encoding_name(c.encoding);
  }
}

// Feeds the bytes one at a time: characters and marks split across chunks still
// decode once, whole.
std::string decode_bytewise(Encoding e, std::string_view bytes) {
  StreamDecoder d(e);
  std::string out;
  for (char c : bytes) out += d.decode(std::string_view(&c, 1), false);
  out += d.decode({}, true);
  return out;
}

TEST(Encoding, StreamingKeepsSplitCharactersWhole) {
  EXPECT_EQ(decode_bytewise(Encoding::kUtf8,
                            "\xEF\xBB\xBF"
                            "a€😀"),
            "a€😀");
  EXPECT_EQ(decode_bytewise(Encoding::kShiftJis, "\x93\xFA\x96\x7B"), "日本");
  EXPECT_EQ(decode_bytewise(Encoding::kGb18030,
                            "\x94\x39\xFC\x36"
                            "x"),
            "😀x");
  EXPECT_EQ(decode_bytewise(Encoding::kUtf16Le, std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "😀");
  EXPECT_EQ(decode_bytewise(Encoding::kIso2022Jp, "\x1B$B\x46\x7C\x4B\x5C\x1B(Bx"), "日本x");

  StreamDecoder d(Encoding::kUtf8);
  EXPECT_EQ(d.decode("\xEF\xBB", false), "");
  EXPECT_EQ(d.held_bytes(), "\xEF\xBB");  // an undecided byte-order mark
  EXPECT_EQ(d.decode("\xBF"
                     "a\xE2\x82",
                     false),
            "a");
  EXPECT_EQ(d.held_bytes(), "\xE2\x82");
  EXPECT_EQ(d.decode({}, true), "\uFFFD");
}

TEST(Encoding, ReplacementDecodesAStreamToOneReplacementCharacter) {
  StreamDecoder d(Encoding::kReplacement);
  EXPECT_EQ(d.decode("", false), "");
  EXPECT_EQ(d.decode("abc", false), "\uFFFD");
  EXPECT_EQ(d.decode("def", true), "");
}

TEST(Encoding, StrictDecodingRefusesWhatLossyDecodingReplaces) {
  EXPECT_EQ(decode_strict(Encoding::kGb18030, "\xD6\xD0"), "中");
  EXPECT_EQ(decode_strict(Encoding::kGb18030, "\xD6\xD0\xCE"), std::nullopt);  // cut off
  EXPECT_EQ(decode_strict(Encoding::kGb18030, "\xD6\x20"), std::nullopt);
  EXPECT_EQ(decode_strict(Encoding::kGb18030, "\xD6\xD0\x80"), "中€");
  EXPECT_EQ(decode_strict(Encoding::kGb18030, "\xD6\xD0\xFF"), std::nullopt);
  EXPECT_EQ(decode_strict(Encoding::kUtf8,
                          "\xEF\xBB\xBF"
                          "a"),
            "\uFEFF"
            "a");  // no sniffing
  EXPECT_EQ(decode_strict(Encoding::kUtf8, "\xC3\xA9"), "é");
  EXPECT_EQ(decode_strict(Encoding::kUtf8, "\xC3"), std::nullopt);
  EXPECT_EQ(decode_strict(Encoding::kUtf16Le, std::string("\x00\xD8", 2)), std::nullopt);
}

TEST(Encoding, EncodesWithDecimalReferencesForMissingCharacters) {
  struct Case {
    Encoding encoding;
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {Encoding::kUtf8, "中\xFF", "中\xFF"},  // UTF-8 text is returned unchanged
      {Encoding::kUtf16Le, "中", "中"},       // output encoding UTF-8
      {Encoding::kReplacement, "中", "中"},
      {Encoding::kWindows1252, "café €", "caf\xE9 \x80"},
      {Encoding::kWindows1252, "a中😀", "a&#20013;&#128512;"},
      {Encoding::kGbk, "中€", "\xD6\xD0\x80"},
      {Encoding::kGbk, "😀", "&#128512;"},  // GBK has no four-byte forms
      {Encoding::kGb18030, "😀", "\x94\x39\xFC\x36"},
      {Encoding::kShiftJis, "日本", "\x93\xFA\x96\x7B"},
      {Encoding::kIso2022Jp, "日本x", "\x1B$B\x46\x7C\x4B\x5C\x1B(Bx"},
      {Encoding::kIso8859_16, "ă€ñ", "\xE3\xA4&#241;"},
      {Encoding::kXUserDefined, "a\uF7FFé", "a\xFF&#233;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_text(c.encoding, c.text), c.bytes) << encoding_name(c.encoding);
  }
}

}  // namespace
}  // namespace vorn
