#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn {
namespace {

TEST(Base64Strict, DecodesCanonicalText) {
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"AP8=", std::string("\0\xff", 2)},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, bytes] : cases) {
    auto r = base64_decode_strict(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, bytes) << text;
  }
}

TEST(Base64Strict, NamesTheFirstFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"QUJD!", "Invalid symbol 33, offset 4."},
      {"Q!==", "Invalid symbol 33, offset 1."},
      {"QUJDRA==\n", "Invalid symbol 10, offset 8."},
      {"!UJDR\n", "Invalid symbol 33, offset 0."},
      {"!UJD\n", "Invalid symbol 10, offset 4."},  // a stray last character is named first
      {"QU JD", "Invalid symbol 32, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"====", "Invalid symbol 61, offset 0."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QUJDR", "Invalid input length: 5"},
      {"Q", "Invalid input length: 1"},
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    auto r = base64_decode_strict(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), Error::usage(message)) << text;
  }
}

TEST(Base64, EncodesWithPaddingAndReadsBack) {
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},
      {"A", "QQ=="},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {"hello world", "aGVsbG8gd29ybGQ="},
      {std::string("\0\xff", 2), "AP8="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

// What key files and known_hosts lines may hold: wrapped lines, padding or none,
// stray bits in the last symbol.
TEST(Base64Lenient, ToleratesLayoutButNotForeignText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"QUJD\nRA==\n", "ABCD"},
      {" QU\tJD\r\nRA = = ", "ABCD"},
      {"QUJDRA", "ABCD"},
      {"QQ", "A"},
      {"QR==", "A"},
      {"====", ""},
      {"QUJD!", std::nullopt},
      {"QUJD-_", std::nullopt},
      {"QQ==QQ==", std::nullopt},
      {"QUJDR", std::nullopt},
      {"Q", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode(text), bytes) << text;
}

}  // namespace
}  // namespace vorn
