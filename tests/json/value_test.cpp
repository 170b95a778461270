#include "core/json/value.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace vorn::json {
namespace {

std::vector<std::string> keys_of(const Object& o) {
  std::vector<std::string> keys;
  for (const auto& e : o) keys.push_back(e.key);
  return keys;
}

Object object_of(std::initializer_list<const char*> keys) {
  Object o;
  int n = 0;
  for (const char* k : keys) o.insert(k, n++);
  return o;
}

using Keys = std::vector<std::string>;

TEST(JsonObject, InsertReplacesInPlaceAndRemoveMovesLastKey) {
  struct Case {
    const char* name;
    std::vector<const char*> removes;
    Keys expected;
  };
  const Case cases[] = {
      {"middle key", {"b"}, {"a", "d", "c"}},   {"first key", {"a"}, {"d", "b", "c"}},
      {"last key", {"d"}, {"a", "b", "c"}},     {"absent key", {"x"}, {"a", "b", "c", "d"}},
      {"two in a row", {"a", "d"}, {"c", "b"}}, {"all", {"b", "a", "c", "d"}, {}},
  };
  for (const Case& c : cases) {
    Object o = object_of({"a", "b", "c", "d"});
    for (const char* k : c.removes) o.remove(k);
    EXPECT_EQ(keys_of(o), c.expected) << c.name;
  }

  Object o = object_of({"state", "x"});
  o.insert("state", "second");
  EXPECT_EQ(keys_of(o), (Keys{"state", "x"}));
  EXPECT_EQ(*o.find("state"), Value("second"));
  std::optional<Value> removed = o.remove("state");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, Value("second"));
  EXPECT_FALSE(o.remove("state").has_value());
}

// Large objects keep a key index; every edit must keep it in step with the entries.
TEST(JsonObject, LargeObjectLookupsFollowEdits) {
  Object o;
  std::vector<std::string> model;  // keys in expected order
  auto check = [&](const char* step) {
    ASSERT_EQ(keys_of(o), model) << step;
    for (std::size_t i = 0; i < model.size(); ++i) {
      const Value* v = o.find(model[i]);
      ASSERT_NE(v, nullptr) << step << " " << model[i];
      EXPECT_EQ(*v, Value(std::stoi(model[i].substr(1)))) << step;
    }
  };
  for (int i = 0; i < 60; ++i) {
    o.insert("k" + std::to_string(i), i);
    model.push_back("k" + std::to_string(i));
  }
  check("built");
  for (int i : {0, 17, 59, 30, 3}) {
    std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(o.remove(key).has_value());
    auto it = std::find(model.begin(), model.end(), key);
    *it = model.back();
    model.pop_back();
    EXPECT_EQ(o.find(key), nullptr);
  }
  check("after removals");
  o.insert("k17", 17);  // back at the end
  model.push_back("k17");
  o.insert("k5", 5);  // present: stays where it is
  check("after re-inserts");

  Object copy = o;
  copy.remove("k5");
  EXPECT_NE(copy.find("k17"), nullptr);
  EXPECT_EQ(copy.find("k5"), nullptr);
  EXPECT_NE(o.find("k5"), nullptr);  // the copy has its own index
}

TEST(JsonValue, KindsOfBuiltNumbers) {
  struct Case {
    Value v;
    Kind kind;
  };
  const Case cases[] = {
      {Value(0), Kind::kU64},
      {Value(std::int64_t{5}), Kind::kU64},  // non-negative signed values are unsigned
      {Value(-1), Kind::kI64},
      {Value(std::uint16_t{65535}), Kind::kU64},
      {Value(5.0), Kind::kF64},
      {Value(-0.0), Kind::kF64},
      {Value(true), Kind::kBool},
      {Value("text"), Kind::kString},
      {Value(nullptr), Kind::kNull},
      {Value(), Kind::kNull},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.kind(), c.kind) << kind_name(c.v.kind());
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_NE(Value(0.0), Value(-0.0));
}

TEST(JsonValue, CopiesAreDeepAndMovesKeepContent) {
  Value v = Value::object();
  v.as_object().insert("list", Value(Array{Value(1), Value("two")}));
  Value copy = v;
  copy.find("list")->as_array().push_back(Value(3));
  EXPECT_EQ(to_compact(v), R"({"list":[1,"two"]})");
  EXPECT_EQ(to_compact(copy), R"({"list":[1,"two",3]})");

  Value moved = std::move(copy);
  EXPECT_EQ(moved.find("list")->as_array().size(), 3u);
  EXPECT_EQ(Value(5).find("x"), nullptr);
}

}  // namespace
}  // namespace vorn::json
