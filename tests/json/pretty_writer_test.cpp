#include "core/json/pretty_writer.hpp"

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace vorn::json {
namespace {

TEST(JsonPrettyWriter, Layout) {
  struct Case {
    const char* compact;
    const char* pretty;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {"5", "5"},
      {"[1]", "[\n  1\n]"},
      {R"([{"id":"a\nb","cols":80,"name":null,"no_autofill":false}])",
       "[\n  {\n    \"id\": \"a\\nb\",\n    \"cols\": 80,\n    \"name\": null,\n"
       "    \"no_autofill\": false\n  }\n]"},
      {R"({"a":[],"b":{},"c":[1.5,{"d":[]}]})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1.5,\n    {\n      \"d\": []\n    }\n  "
       "]\n}"},
  };
  for (const Case& c : cases) {
    Result<Value> v = parse_value(c.compact);
    ASSERT_TRUE(v.ok()) << c.compact;
    std::string pretty = to_pretty(*v);
    EXPECT_EQ(pretty, c.pretty) << c.compact;
    // The indented text reads back to the same value.
    Result<Value> back = parse_value(pretty);
    ASSERT_TRUE(back.ok()) << pretty;
    EXPECT_EQ(to_compact(*back), c.compact);
  }
}

TEST(JsonPrettyWriter, FieldByField) {
  std::string out;
  PrettyWriter w(out);
  w.begin_array();
  for (const char* id : {"s1", "s2"}) {
    w.element();
    w.begin_object();
    w.key("id");
    write_string(w.out(), id);
    w.key("rows");
    write_u64(w.out(), 65535);
    w.end_object();
  }
  w.end_array();
  EXPECT_EQ(w.level(), 0u);
  EXPECT_EQ(out,
            "[\n  {\n    \"id\": \"s1\",\n    \"rows\": 65535\n  },\n"
            "  {\n    \"id\": \"s2\",\n    \"rows\": 65535\n  }\n]");
}

}  // namespace
}  // namespace vorn::json
