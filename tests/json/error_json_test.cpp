#include "core/error_json.hpp"

#include <gtest/gtest.h>

#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace vorn {
namespace {

TEST(ErrorJson, BothEncodingsGiveTheSameObject) {
  struct Case {
    Error error;
    const char* json;
  };
  const Case cases[] = {
      {Error(ErrorCode::kIo, "disk full"), R"({"code":"IO","message":"disk full"})"},
      {Error(ErrorCode::kIo, "disk full").with_hint(""),
       R"({"code":"IO","message":"disk full","hint":""})"},
      {Error::usage("bad \"x\"\n").with_hint("a").with_hint("b"),
       R"({"code":"USAGE","message":"bad \"x\"\n","hint":"b"})"},
      {exec_refused_error(),
       R"({"code":"REMOTE","message":"server refused to execute the command"})"},
      {Error(ErrorCode::kSessionClosed, ""), R"({"code":"SESSION_CLOSED","message":""})"},
  };
  for (const Case& c : cases) {
    std::string text;
    serialize_json(c.error, text);
    EXPECT_EQ(text, c.json);
    EXPECT_EQ(json::to_compact(to_value(c.error)), c.json);
  }
  EXPECT_EQ(to_value(ErrorCode::kHostKeyMismatch), json::Value("HOST_KEY_MISMATCH"));
}

TEST(JsonError, TextAndConversion) {
  json::Error plain("missing field `host`");
  EXPECT_EQ(plain.text(), "missing field `host`");
  json::Error placed = json::Error("trailing comma").at({1, 7});
  EXPECT_EQ(placed.text(), "trailing comma at line 1 column 7");
  // A position already given is kept.
  EXPECT_EQ(std::move(placed).at({3, 1}).text(), "trailing comma at line 1 column 7");
  Error e = json::to_error(json::Error("expected value", {2, 5}));
  EXPECT_EQ(e.code, ErrorCode::kInternal);
  EXPECT_EQ(e.message, "json: expected value at line 2 column 5");
  EXPECT_FALSE(e.hint.has_value());
}

}  // namespace
}  // namespace vorn
