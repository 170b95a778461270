// The typed reads from text (stream_read) and from values (value_read) share
// their rules and messages; only the position differs.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/json/reader.hpp"
#include "core/json/stream_read.hpp"
#include "core/json/value_read.hpp"
#include "core/json/writer.hpp"

namespace vorn::json {
namespace {

enum class Read { kStr, kBool, kU16, kU32, kU64, kI64, kF64 };

template <class T>
std::string show(const Result<T>& r) {
  if (!r.ok()) return r.error().text();
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *r;
  } else if constexpr (std::is_same_v<T, double>) {
    return "ok " + format_f64(*r);
  } else {
    return "ok " + std::to_string(*r);
  }
}

std::string from_text(Read read, const std::string& text) {
  Reader r(text);
  std::string out;
  switch (read) {
    case Read::kStr:
      out = show(read_str(r));
      break;
    case Read::kBool:
      out = show(read_boolean(r));
      break;
    case Read::kU16:
      out = show(read_uint(r, 65535, "u16"));
      break;
    case Read::kU32:
      out = show(read_uint(r, UINT32_MAX, "u32"));
      break;
    case Read::kU64:
      out = show(read_uint(r, UINT64_MAX, "u64"));
      break;
    case Read::kI64:
      out = show(read_int(r));
      break;
    case Read::kF64:
      out = show(read_float(r));
      break;
  }
  // A value that was read leaves the reader right behind it.
  if (out.rfind("ok", 0) == 0 && !r.expect_end().ok()) out += " (not at the end)";
  return out;
}

// From a Value or a buffered Content: the same calls.
template <class V>
std::string from_tree(Read read, const V& v) {
  switch (read) {
    case Read::kStr:
      return show(take_str(V(v)));
    case Read::kBool:
      return show(get_boolean(v));
    case Read::kU16:
      return show(get_uint(v, 65535, "u16"));
    case Read::kU32:
      return show(get_uint(v, UINT32_MAX, "u32"));
    case Read::kU64:
      return show(get_uint(v, UINT64_MAX, "u64"));
    case Read::kI64:
      return show(get_int(v));
    case Read::kF64:
      return show(get_float(v));
  }
  return {};
}

TEST(JsonTypedRead, TextAndValuesAgree) {
  struct Case {
    Read read;
    std::string text;
    std::string result;  // "ok ..." or the message without position
  };
  const Case cases[] = {
      {Read::kU16, "65535", "ok 65535"},
      {Read::kU16, "65536", "invalid value: integer `65536`, expected u16"},
      {Read::kU16, "-1", "invalid value: integer `-1`, expected u16"},
      {Read::kU16, "80.0", "invalid type: floating point `80.0`, expected u16"},
      {Read::kU32, "4294967295", "ok 4294967295"},
      {Read::kU32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {Read::kU32, "null", "invalid type: null, expected u32"},
      {Read::kU64, "18446744073709551615", "ok 18446744073709551615"},
      {Read::kU64, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {Read::kU64, "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {Read::kU64, "\"5\"", "invalid type: string \"5\", expected u64"},
      {Read::kU64, "[5]", "invalid type: sequence, expected u64"},
      {Read::kI64, "-9223372036854775808", "ok -9223372036854775808"},
      {Read::kI64, "9223372036854775807", "ok 9223372036854775807"},
      {Read::kI64, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {Read::kI64, "1.0", "invalid type: floating point `1.0`, expected i64"},
      {Read::kI64, "{}", "invalid type: map, expected i64"},
      {Read::kF64, "5", "ok 5.0"},
      {Read::kF64, "-5", "ok -5.0"},
      {Read::kF64, "2.5e-3", "ok 0.0025"},
      {Read::kF64, "\"x\"", "invalid type: string \"x\", expected f64"},
      {Read::kBool, "true", "ok 1"},
      {Read::kBool, "false", "ok 0"},
      {Read::kBool, "0", "invalid type: integer `0`, expected a boolean"},
      {Read::kBool, "null", "invalid type: null, expected a boolean"},
      {Read::kStr, "\"x\\ty\"", "ok x\ty"},
      {Read::kStr, "[\"x\"]", "invalid type: sequence, expected a string"},
      {Read::kStr, "{\"x\":1}", "invalid type: map, expected a string"},
      {Read::kStr, "false", "invalid type: boolean `false`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text_result = c.result;
    if (c.result.rfind("ok", 0) != 0) {
      // Behind the scalar that was read; in front of a container that was not.
      std::size_t column = (c.text[0] == '[' || c.text[0] == '{') ? 0 : c.text.size();
      text_result += " at line 1 column " + std::to_string(column);
    }
    EXPECT_EQ(from_text(c.read, c.text), text_result);
    Result<Value> v = parse_value(c.text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(from_tree(c.read, *v), c.result);
    Result<Content> content = parse_content(c.text);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(from_tree(c.read, *content), c.result);
  }
}

TEST(JsonTypedRead, SyntaxErrorsWinOverTypeErrors) {
  EXPECT_EQ(from_text(Read::kU64, " nul"), "EOF while parsing a value at line 1 column 4");
  EXPECT_EQ(from_text(Read::kBool, "trua"), "expected ident at line 1 column 4");
  EXPECT_EQ(from_text(Read::kU16, "01"), "invalid number at line 1 column 2");
  EXPECT_EQ(from_text(Read::kStr, ""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(from_text(Read::kI64, "@"), "expected value at line 1 column 1");
}

TEST(JsonTypedRead, OptionalFieldsTestForNullFirst) {
  struct Case {
    const char* text;
    std::string result;
  };
  const Case cases[] = {
      {" null", "null"},
      {"5", "value 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"\"null\"", "invalid type: string \"null\", expected u16 at line 1 column 6"},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    std::string got;
    Result<bool> is_null = read_null(r);
    if (!is_null.ok()) {
      got = is_null.error().text();
    } else if (*is_null) {
      got = "null";
    } else {
      Result<std::uint64_t> n = read_uint(r, 65535, "u16");
      got = n.ok() ? "value " + std::to_string(*n) : n.error().text();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

}  // namespace
}  // namespace vorn::json
