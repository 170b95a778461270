#include "core/json/reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/json/writer.hpp"

namespace vorn::json {
namespace {

std::string parse_error(std::string_view text) {
  Result<Value> r = parse_value(text);
  if (r.ok()) return "ok";
  return r.error().text();
}

std::string skip_error(std::string_view text, bool check = false) {
  Reader r(text);
  if (auto s = check ? r.check_value() : r.skip_value(); !s.ok()) return s.error().text();
  if (auto e = r.expect_end(); !e.ok()) return e.error().text();
  return "ok";
}

struct SyntaxCase {
  std::string text;
  std::string message;
};

// Syntax errors point at the byte where they were found, or at the text's
// last byte when it ends early.
const SyntaxCase kSyntaxCases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[}", "expected value at line 1 column 2"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {R"({"a")", "EOF while parsing an object at line 1 column 4"},
    {R"({"a" 1})", "expected `:` at line 1 column 6"},
    {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
    {R"({"a":1,})", "trailing comma at line 1 column 8"},
    {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
    {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
    {R"({1:2})", "key must be a string at line 1 column 2"},
    {R"({"a":1,2})", "key must be a string at line 1 column 8"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"trux", "expected ident at line 1 column 4"},
    {"[nul]", "expected ident at line 1 column 5"},
    {"fals", "EOF while parsing a value at line 1 column 4"},
    {"x", "expected value at line 1 column 1"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"{}x", "trailing characters at line 1 column 3"},
    {"nullnull", "trailing characters at line 1 column 5"},
    {R"("abc)", "EOF while parsing a string at line 1 column 4"},
    {R"("a\)", "EOF while parsing a string at line 1 column 3"},
    {R"("\x")", "invalid escape at line 1 column 3"},
    {R"("\U0041")", "invalid escape at line 1 column 3"},
    {"\"a\tb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {std::string("\"\0\"", 3),
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    {R"("\u12")", "unexpected end of hex escape at line 1 column 6"},
    {R"("\u12G4")", "unexpected end of hex escape at line 1 column 6"},
    {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
    {R"("\uD800")", "lone leading surrogate in hex escape at line 1 column 7"},
    {R"("\uD800\n")", "lone leading surrogate in hex escape at line 1 column 9"},
    {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
    {R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
    {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
    {R"("\uDC00")", "invalid unicode code point at line 1 column 7"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},              // cut short
    {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong
    {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // a surrogate
    {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
    {"\"a\x80\"", "invalid unicode code point at line 1 column 3"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-a", "invalid number at line 1 column 2"},
    {"01", "invalid number at line 1 column 2"},
    {"-01", "invalid number at line 1 column 3"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.a", "invalid number at line 1 column 3"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1e+x", "invalid number at line 1 column 4"},
    {"[1x]", "expected `,` or `]` at line 1 column 3"},
    {"\n\n  [1,]", "trailing comma at line 3 column 6"},
    {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
    {"{\r\n\"a\":\r\n}", "expected value at line 3 column 1"},
};

TEST(JsonReader, SyntaxErrorsAndTheirPlaces) {
  for (const SyntaxCase& c : kSyntaxCases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  // The buffered reader walks the same grammar.
  for (const SyntaxCase& c : kSyntaxCases) {
    Result<Content> r = parse_content(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
}

// Skipping checks the same grammar and reports it the same way.
// Skipping checks the grammar alone: a \u escape that makes no character
// (a lone surrogate) passes. A check passes over the value as parsing it
// would, and finds every error parsing finds, the range of numbers included.
TEST(JsonReader, SkipFindsTheSameSyntaxErrors) {
  const std::string_view escapes_only[] = {R"("\uD800")", R"("\uD800\n")", R"("\uD800\u0041")",
                                           R"("\uD800\uD800")", R"("\uDC00")"};
  for (const SyntaxCase& c : kSyntaxCases) {
    const bool passes = std::find(std::begin(escapes_only), std::end(escapes_only), c.text) !=
                        std::end(escapes_only);
    EXPECT_EQ(skip_error(c.text), passes ? "ok" : c.message) << c.text;
    EXPECT_EQ(skip_error(c.text, true), c.message) << c.text;
  }
  EXPECT_EQ(skip_error("[1e400]", true), "number out of range at line 1 column 6");
  const char* valid[] = {
      "0",
      "-0",
      "1.5e-3",
      "true",
      "false",
      "null",
      R"("a\u00e9\uD83D\uDE00\"")",
      "[]",
      "{}",
      R"([1,[2,{"k":[]}],{"a":{"b":null}}])",
      " \t\r\n{ \"a\" : [ 1 , 2 ] } ",
      "1e400",  // only the syntax is checked, not the range
  };
  for (const char* v : valid) EXPECT_EQ(skip_error(v), "ok") << v;
  for (const char* v : valid) {
    if (std::string_view(v) != "1e400") {
      EXPECT_EQ(skip_error(v, true), "ok") << v;
    }
  }
}

// A check spends the nesting budget as parsing does; a skip spends none.
TEST(JsonReader, CheckSpendsTheNestingBudget) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(skip_error(nested(127), true), "ok");
  EXPECT_EQ(skip_error(nested(128), true), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(skip_error(nested(5000)), "ok");
  Reader r(R"({"a":[{"b":[]}]})");
  ASSERT_TRUE(r.check_value().ok());
  EXPECT_EQ(r.budget(), Reader::kNestingBudget);
}

TEST(JsonReader, RangeErrors) {
  EXPECT_EQ(parse_error("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(parse_error("[-1.5e309]"), "number out of range at line 1 column 9");
  EXPECT_EQ(parse_error("1" + std::string(400, '0')), "number out of range at line 1 column 401");
}

TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(-1)},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-0", Value(-0.0)},
      {"-0.0", Value(-0.0)},
      {"0.0", Value(0.0)},
      {"5.0", Value(5.0)},
      {"1e3", Value(1000.0)},
      {"1E+3", Value(1000.0)},
      {"25e-1", Value(2.5)},
      {"0.1", Value(0.1)},
      {"1e-400", Value(0.0)},
      {"-1e-400", Value(-0.0)},
      {"0.000000000000000000000000000000000000001e-290", Value(0.0)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"4.9e-324", Value(4.9e-324)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
  };
  for (const Case& c : cases) {
    Result<Value> r = parse_value(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text << " read as " << to_compact(*r);
  }
}

TEST(JsonReader, StringsUnescape) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9")", "A\xc3\xa9\xc3\xa9"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"h\xc3\xa9 \xf0\x9f\x98\x80 \xee\x80\x8f\x7f\"",
       "h\xc3\xa9 \xf0\x9f\x98\x80 \xee\x80\x8f\x7f"},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    Result<std::string> s = r.read_string();
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().text();
    EXPECT_EQ(*s, c.expected) << c.text;
    EXPECT_TRUE(r.at_end());
    std::string scratch;
    Reader borrowed(c.text);
    Result<std::string_view> v = borrowed.read_string(scratch);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.expected);
  }
}

// Every text the writer produces reads back unchanged.
TEST(JsonReader, WrittenStringsReadBack) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  all += std::string("\0", 1);
  all += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xee\x80\x80\xef\xbf\xbf";
  std::string text;
  write_string(text, all);
  Reader r(text);
  Result<std::string> back = r.read_string();
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, all);
}

std::string nested(int depth, const char* open, const char* close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, NestingBudget) {
  EXPECT_EQ(parse_error(nested(127, "[", "]")), "ok");
  EXPECT_EQ(parse_error(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(nested(127, R"({"a":)", "}").insert(127 * 5, "0")), "ok");
  // 64 arrays, then objects: the 64th object is the 128th level.
  EXPECT_EQ(parse_error(nested(64, "[", "]").insert(64, nested(64, R"({"a":)", "}"))),
            "recursion limit exceeded at line 1 column 380");
  // Closing gives the step back: siblings each get the whole remaining budget.
  std::string siblings = "[" + nested(126, "[", "]") + "," + nested(126, "[", "]") + "]";
  EXPECT_EQ(parse_error(siblings), "ok");
  Result<Content> c = parse_content(nested(128, "[", "]"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "recursion limit exceeded at line 1 column 128");

  const std::string two = nested(2, "[", "]");
  Reader r(two);
  ASSERT_TRUE(json_stream_to_value(r).ok());
  EXPECT_EQ(r.budget(), Reader::kNestingBudget);
}

// Reads {"keep": ..., "other": ...} the way record readers do: wanted keys
// decoded under the budget, every other value skipped without it.
TEST(JsonReader, SkippedValuesUseNoBudgetAndNoStack) {
  const std::string deep = nested(1 << 19, "[", "]");  // far beyond any call stack
  const std::string text = R"({"other":)" + deep + R"(,"keep":[[1]],"x":{"y":)" + deep + "}}";
  Reader r(text);
  ASSERT_EQ(r.skip_whitespace(), '{');
  ASSERT_TRUE(r.enter().ok());
  Value kept;
  for (bool first = true;; first = false) {
    Result<bool> more = r.map_has_next_key(first);
    ASSERT_TRUE(more.ok()) << more.error().text();
    if (!*more) break;
    Result<std::string> key = r.read_string();
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(r.expect_colon().ok());
    if (*key == "keep") {
      Result<Value> v = json_stream_to_value(r);
      ASSERT_TRUE(v.ok());
      kept = std::move(*v);
    } else {
      Result<void> s = r.skip_value();
      ASSERT_TRUE(s.ok()) << s.error().text();
    }
  }
  ASSERT_TRUE(r.expect_map_end().ok());
  r.leave();
  EXPECT_TRUE(r.expect_end().ok());
  EXPECT_EQ(to_compact(kept), "[[1]]");
  EXPECT_EQ(r.budget(), Reader::kNestingBudget);
}

TEST(JsonReader, SkipOfAnEndlessLineOfBrackets) {
  // Millions of levels: a recursive skip would overflow any thread's stack.
  const std::string line(4u << 20, '[');
  Reader r(line);
  Result<void> s = r.skip_value();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "EOF while parsing a list at line 1 column 4194304");
}

TEST(JsonReader, RepeatedKeys) {
  const char* text = R"({"a":1,"b":[true],"a":2})";
  Result<Content> c = parse_content(text);
  ASSERT_TRUE(c.ok());
  const Content::Map& m = c->as_map();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "a");
  EXPECT_EQ(m[0].value.as_u64(), 1u);
  EXPECT_EQ(m[1].key, "b");
  EXPECT_EQ(m[2].key, "a");
  EXPECT_EQ(m[2].value.as_u64(), 2u);
  // In the value tree the first place stays and the last value wins.
  EXPECT_EQ(to_compact(c->to_value()), R"({"a":2,"b":[true]})");
  EXPECT_EQ(to_compact(*parse_value(text)), R"({"a":2,"b":[true]})");
}

TEST(JsonReader, CompactTextReadsBackToTheSameValue) {
  const char* texts[] = {
      R"({"s":"a\"b\\c\n\u0001é","n":[0,18446744073709551615,-9223372036854775808,-1],)"
      R"("f":[0.0,-0.0,1.5,1e16,1e-7,1.7976931348623157e308,5e-324],"b":[true,false,null],)"
      R"("o":{},"a":[],"nest":{"x":[{"y":{}}]}})",
  };
  for (const char* t : texts) {
    Result<Value> v = parse_value(t);
    ASSERT_TRUE(v.ok()) << v.error().text();
    std::string written = to_compact(*v);
    Result<Value> again = parse_value(written);
    ASSERT_TRUE(again.ok()) << written;
    EXPECT_EQ(*again, *v) << written;
    EXPECT_EQ(to_compact(*again), written);
  }
}

TEST(JsonReader, WrongValueDescriptions) {
  struct Case {
    std::string text;
    const char* expected;
    std::string message;
  };
  const Case cases[] = {
      {"5", "a string", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"-12 ", "u64", "invalid type: integer `-12`, expected u64 at line 1 column 3"},
      {" 1.5", "u64", "invalid type: floating point `1.5`, expected u64 at line 1 column 4"},
      {"1e3", "usize", "invalid type: floating point `1000.0`, expected usize at line 1 column 3"},
      {"-0", "u64", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"1e20", "u64", "invalid type: floating point `1e20`, expected u64 at line 1 column 4"},
      {"null", "a boolean", "invalid type: null, expected a boolean at line 1 column 4"},
      {"true", "a string", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"false", "unit", "invalid type: boolean `false`, expected unit at line 1 column 5"},
      {R"("a\"b\n\u0000\u0001é\ue000")", "u16",
       R"(invalid type: string "a\"b\n\0\u{1}é\u{e000}", expected u16 at line 1 column 28)"},
      {"[1]", "a string", "invalid type: sequence, expected a string at line 1 column 0"},
      {"\n  {\"a\":1}", "a string", "invalid type: map, expected a string at line 2 column 2"},
      // A broken scalar reports its syntax error instead.
      {"nul", "a string", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "a string", "expected ident at line 1 column 4"},
      {"-", "u64", "EOF while parsing a value at line 1 column 1"},
      {"\"abc", "u64", "EOF while parsing a string at line 1 column 4"},
      {"", "u64", "EOF while parsing a value at line 1 column 0"},
      {"]", "u64", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    EXPECT_EQ(r.peek_invalid_type(c.expected).text(), c.message) << c.text;
  }
}

// The closing helpers that fixed-size readers (a pair, a record in array
// form) call after their last element or entry.
TEST(JsonReader, ClosingAfterTheLastElement) {
  struct Case {
    std::string text;  // an array of two strings, then whatever follows
    std::string message;
  };
  const Case seq_cases[] = {
      {R"(["a","b"])", "ok"},
      {R"(["a","b" ] )", "ok"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"(["a","b", ])", "trailing comma at line 1 column 11"},
      {R"(["a","b",)", "trailing characters at line 1 column 9"},
      {R"(["a","b"})", "trailing characters at line 1 column 9"},
      {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
  };
  for (const Case& c : seq_cases) {
    Reader r(c.text);
    ASSERT_EQ(r.skip_whitespace(), '[');
    ASSERT_TRUE(r.enter().ok());
    for (bool first : {true, false}) {
      ASSERT_TRUE(*r.seq_has_next(first));
      r.skip_whitespace();
      ASSERT_TRUE(r.read_string().ok());
    }
    Result<void> end = r.expect_seq_end();
    EXPECT_EQ(end.ok() ? "ok" : end.error().text(), c.message) << c.text;
  }
  const Case map_cases[] = {
      {R"({"a":1})", "ok"},
      {R"({"a":1,"b":2})", "trailing comma at line 1 column 7"},
      {R"({"a":1])", "trailing characters at line 1 column 7"},
      {R"({"a":1 )", "EOF while parsing an object at line 1 column 7"},
  };
  for (const Case& c : map_cases) {
    Reader r(c.text);
    ASSERT_EQ(r.skip_whitespace(), '{');
    ASSERT_TRUE(r.enter().ok());
    ASSERT_TRUE(*r.map_has_next_key(true));
    ASSERT_TRUE(r.read_string().ok());
    ASSERT_TRUE(r.expect_colon().ok());
    ASSERT_TRUE(r.skip_value().ok());
    Result<void> end = r.expect_map_end();
    EXPECT_EQ(end.ok() ? "ok" : end.error().text(), c.message) << c.text;
  }
}

TEST(JsonReader, DecodingErrorsArePlacedBehindWhatWasConsumed) {
  Reader r("{\n  \"host\": \"a\",\n  \"host\": 1}");
  ASSERT_EQ(r.skip_whitespace(), '{');
  ASSERT_TRUE(r.enter().ok());
  ASSERT_TRUE(*r.map_has_next_key(true));
  ASSERT_TRUE(r.read_string().ok());
  ASSERT_TRUE(r.expect_colon().ok());
  ASSERT_TRUE(r.skip_value().ok());
  ASSERT_TRUE(*r.map_has_next_key(false));
  ASSERT_TRUE(r.read_string().ok());
  // Behind the repeated key's closing quote.
  EXPECT_EQ(r.fix(Error("duplicate field `host`")).text(),
            "duplicate field `host` at line 3 column 8");
  // An error that already has a place keeps it.
  EXPECT_EQ(r.fix(Error("x", {1, 1})).text(), "x at line 1 column 1");
}

}  // namespace
}  // namespace vorn::json
