#include "core/clean_decoder.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/terminal_text.hpp"

namespace vorn {
namespace {

// "中文测试 丂ok" in GBK; 丂 (81 40) has a lead byte that is no UTF-8 lead.
const std::string kGbkText = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4 \x81\x40ok";
const std::string kGbkDecoded = "中文测试 丂ok";

std::string feed(CleanDecoder& d, const std::vector<std::string>& chunks) {
  std::string out;
  for (const std::string& c : chunks) out += d.push(c);
  return out + d.finish();
}

TEST(CleanDecoder, FallsBackToGbkWithoutALabel) {
  CleanDecoder d;
  EXPECT_TRUE(d.auto_detect());
  EXPECT_EQ(d.push(kGbkText), kGbkDecoded);
  EXPECT_EQ(d.detected_encoding(), "gbk");
  // Later chunks are tried as UTF-8 first again.
  EXPECT_EQ(d.push("h\xC3\xA9"), "hé");
  EXPECT_EQ(d.finish(), "");
}

// A GBK character cut between two chunks decodes whole, wherever the cut falls:
// the bytes the UTF-8 decoder held back, and a cut GBK character, reach the next
// chunk's fallback.
TEST(CleanDecoder, GbkCharacterSplitAcrossChunks) {
  for (std::size_t cut = 1; cut < kGbkText.size(); ++cut) {
    CleanDecoder d;
    EXPECT_EQ(feed(d, {kGbkText.substr(0, cut), kGbkText.substr(cut)}), kGbkDecoded)
        << "cut at " << cut;
    EXPECT_EQ(d.detected_encoding(), "gbk") << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char c : kGbkText) bytes.emplace_back(1, c);
  CleanDecoder d;
  EXPECT_EQ(feed(d, bytes), kGbkDecoded);
}

TEST(CleanDecoder, KeepsReplacementWhereGbkDoesNotApply) {
  struct Case {
    std::vector<std::string> chunks;
    std::string text;
  };
  const std::vector<Case> cases = {
      // The chunk already holds an encoded U+FFFD: it is UTF-8 with damage.
      {{"\xEF\xBF\xBD\xD6\xD0"}, "\uFFFD\uFFFD\uFFFD"},
      // A NUL byte rules GBK out.
      {{std::string("\xD6\xD0\0", 3)}, "\uFFFD\uFFFD"},
      // A stray high byte at a chunk's end after ASCII is not taken for GBK.
      {{"abc\x81", "\n"}, "abc\uFFFD\n"},
      // A GBK character the stream never finishes.
      {{"\xD6\xD0\xCE"}, "中\uFFFD"},
  };
  for (const Case& c : cases) {
    CleanDecoder d;
    EXPECT_EQ(feed(d, c.chunks), c.text) << testing::PrintToString(c.chunks);
  }
  CleanDecoder stray;
  feed(stray, {"abc\x81", "\n"});
  EXPECT_EQ(stray.detected_encoding(), std::nullopt);
}

TEST(CleanDecoder, PureAsciiNeverReportsGbk) {
  CleanDecoder d;
  EXPECT_EQ(feed(d, {"plain ", "ascii\n"}), "plain ascii\n");
  EXPECT_EQ(d.detected_encoding(), std::nullopt);
}

TEST(CleanDecoder, LabelsSelectTheDecoder) {
  CleanDecoder unknown("no-such-encoding");
  EXPECT_FALSE(unknown.auto_detect());
  EXPECT_EQ(unknown.encoding(), Encoding::kUtf8);
  EXPECT_EQ(feed(unknown, {"\xD6\xD0"}), "\uFFFD\uFFFD");
  EXPECT_EQ(unknown.detected_encoding(), std::nullopt);

  CleanDecoder gbk(" GBK ");
  EXPECT_EQ(feed(gbk, {"\xD6", "\xD0"}), "中");
  EXPECT_EQ(gbk.detected_encoding(), std::nullopt);

  CleanDecoder sjis("shift_jis");
  EXPECT_EQ(feed(sjis, {"\x1b[1m\x93", "\xFA\x1b[0m"}), "日");
}

TEST(CleanDecoder, SplitUtf8AndControlSequences) {
  CleanDecoder d;
  EXPECT_EQ(d.push("a\xE4\xB8"), "a");
  EXPECT_EQ(d.push("\xAD"
                   "b\x1b["),
            "中b");
  EXPECT_EQ(d.push("2K"), std::string(kEraseLineMark));
  EXPECT_EQ(d.decode_chunk("\x1b[31m"), "\x1b[31m");  // decode_chunk leaves controls in
  EXPECT_EQ(d.push("\xE4"), "");
  EXPECT_EQ(d.finish(), "\uFFFD");

  CleanDecoder bom;
  EXPECT_EQ(feed(bom, {"\xFF", std::string("\xFEh\x00", 3)}), "h");  // a UTF-16LE mark
}

// ASCII chunks are taken as they are only while the decoder holds nothing back: a
// cut character, an undecided byte-order mark or a cut GBK character still joins
// the next chunk, with and without a label.
TEST(CleanDecoder, AsciiChunksNextToHeldBytes) {
  struct Case {
    std::vector<std::string> chunks;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"\xE4\xB8",
        "\xAD"
        "abc",
        "def"},
       "中abcdef"},
      {{"ok\xE2", "\x82",
        "\xAC"
        "ok"},
       "ok€ok"},
      {{"\xEF\xBB",
        "\xBF"
        "abc"},
       "abc"},
      {{"\xEF", "\xBB", "\xBF", "abc"}, "abc"},
      {{"a",
        "\xEF\xBB\xBF"
        "b"},
       "a\uFEFF"
       "b"},  // a mark only at the start
      {{"", "abc", "\x1b[1", "m", "x"}, "abcx"},
  };
  for (const Case& c : cases) {
    for (const char* label : {static_cast<const char*>(nullptr), "utf-8"}) {
      CleanDecoder d(label ? std::optional<std::string_view>(label) : std::nullopt);
      EXPECT_EQ(feed(d, c.chunks), c.text) << testing::PrintToString(c.chunks);
    }
  }
  for (std::size_t cut = 1; cut < kGbkText.size(); ++cut) {
    CleanDecoder d;
    EXPECT_EQ(feed(d, {kGbkText.substr(0, cut), kGbkText.substr(cut), "tail"}),
              kGbkDecoded + "tail")
        << "cut at " << cut;
  }
}

TEST(CleanDecoder, DecodeWithEncoding) {
  struct Case {
    std::optional<std::string> label;
    std::string bytes;
    std::string text;
    std::optional<std::string> detected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "h\xC3\xA9", "hé", std::nullopt},
      {std::nullopt, "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", std::nullopt},  // valid UTF-8 unchanged
      {std::nullopt, "\xD6\xD0\xCE\xC4", "中文", "gbk"},
      {std::nullopt, "\xD6\xD0 5\x80", "中 5€", "gbk"},  // code page 936's euro sign
      {std::nullopt, std::string("a\0\xFF", 3), std::string("a\0\uFFFD", 5), std::nullopt},
      {"gbk", "\xD6\xD0", "中", std::nullopt},
      {"nonsense", "\xD6\xD0", "中", "gbk"},  // an unknown label detects
      {"utf-8", std::string("\xFF\xFEh\x00", 4), "h", std::nullopt},
      {"windows-1252", "\x80", "€", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> label;
    if (c.label) label = *c.label;
    DecodedText r = decode_with_encoding(label, c.bytes);
    EXPECT_EQ(r.text, c.text) << c.label.value_or("(none)");
    EXPECT_EQ(r.detected, c.detected) << c.label.value_or("(none)");
  }
}

TEST(CleanDecoder, TryDecodeGbk) {
  EXPECT_EQ(try_decode_gbk("plain ascii"), std::nullopt);
  EXPECT_EQ(try_decode_gbk("\xD6\xD0\xCE"), std::nullopt);  // cut in a character
  EXPECT_EQ(try_decode_gbk(std::string("\xD6\xD0\0", 3)), std::nullopt);
  EXPECT_EQ(try_decode_gbk("a\xD6\xD0"), "a中");
  EXPECT_EQ(try_decode_gbk("\x94\x39\xFC\x36"), "😀");  // four-byte GB18030
}

}  // namespace
}  // namespace vorn
