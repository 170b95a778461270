#include "core/json/writer.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "core/json/value.hpp"

namespace vorn::json {
namespace {

std::string str(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

std::string f64(double d) {
  std::string out;
  write_f64(out, d);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x7f/", "\"\x7f/\""},  // DEL and slash stay raw
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xee\x80\x81", "\"\xee\x80\x81\""},  // private-use marks stay raw
      {"a\nb", R"("a\nb")"},
  };
  for (const Case& c : cases) EXPECT_EQ(str(c.in), c.out) << c.out;
}

TEST(JsonWriter, Integers) {
  std::string out;
  write_u64(out, 0);
  out += ' ';
  write_u64(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  write_i64(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  write_i64(out, -1);
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808 -1");
}

TEST(JsonWriter, FloatLayout) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1000.0, "1000.0"},
      {12.34, "12.34"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1234567890123456.0, "1234567890123456.0"},  // 16 digits: still plain
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},  // 17 digits: exponent form
      {12345678901234567.0, "1.2345678901234568e16"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {0.001234, "0.001234"},
      {0.000025, "0.000025"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123.456e-10, "1.23456e-8"},
      {DBL_MAX, "1.7976931348623157e308"},
      {-DBL_MAX, "-1.7976931348623157e308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {1e-310, "1e-310"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64(c.in), c.out) << c.out;
  EXPECT_EQ(format_f64(1e3), "1000.0");
  EXPECT_EQ(format_f64(std::nan("")), "NaN");
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "-inf");
}

// Whatever the layout, the text must read back to the very same double.
TEST(JsonWriter, FloatsReadBackExactly) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    if (i % 2) d = static_cast<double>(static_cast<std::int64_t>(bits >> 11)) / 1024.0;
    std::string text = f64(d);
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

TEST(JsonWriter, ObjectsAndArrays) {
  std::string out;
  ObjectWriter o(out);
  o.str("method", "exec");
  o.key("params");
  {
    ObjectWriter p(out);
    p.u64("a", 1);
    p.null("b");
    p.key("list");
    ArrayWriter a(out);
    a.str("x");
    a.u64(2);
    a.value(Value(-3));
    a.end();
    p.end();
  }
  o.key("empty");
  ObjectWriter::empty_object(out).end();  // writes "{}" once
  o.key("none");
  ArrayWriter(out).end();
  o.boolean("t", true);
  o.f64("f", 2.0);
  o.i64("i", -7);
  o.end();
  EXPECT_EQ(out, R"({"method":"exec","params":{"a":1,"b":null,"list":["x",2,-3]},"empty":{},)"
                 R"("none":[],"t":true,"f":2.0,"i":-7})");
}

TEST(JsonWriter, WholeValues) {
  Object inner;
  inner.insert("k\"ey", Value(std::nan("")));
  Object root;
  root.insert("a", Value(Array{Value(1), Value(-2), Value(3.5), Value(true), Value(), Value("x")}));
  root.insert("b", Value(Object{}));
  root.insert("c", Value(std::move(inner)));
  root.insert("d", Value(Array{}));
  EXPECT_EQ(to_compact(Value(std::move(root))),
            R"({"a":[1,-2,3.5,true,null,"x"],"b":{},"c":{"k\"ey":null},"d":[]})");
}

}  // namespace
}  // namespace vorn::json
