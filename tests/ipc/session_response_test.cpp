// The wait condition of session requests as the daemon reads it, and the
// daemon's reply line.

#include <gtest/gtest.h>

#include "codec_test_util.hpp"
#include "core/ipc/response.hpp"
#include "core/ipc/value_fields.hpp"

namespace vorn {
namespace {

using test::outcome;

TEST(WaitSpecJson, ReadFromTheRequestLine) {
  struct Case {
    const char* text;
    const char* outcome;
    WaitSpec expected;
  };
  const Case cases[] = {
      {"{}", "ok", {}},
      {"[]", "ok", {}},
      {R"({"run_end":true})", "ok", {.run_end = true}},
      {R"(["a","b"])", "ok", {.until = "a", .gone = "b"}},
      {R"({"until":null,"stable_ms":0})", "ok", {.stable_ms = 0}},
      {R"({"gone":"x","other":{"deep":[1,[2]]}})", "ok", {.gone = "x"}},
      {R"([null,null,null,false,1])", "trailing characters", {}},
      {R"([null,null,null,false,])", "trailing comma", {}},
      {R"({"until":"a","until":"b"})", "duplicate field `until`", {}},
      {"null", "invalid type: null, expected struct WaitSpec", {}},
      {R"("a")", R"(invalid type: string "a", expected struct WaitSpec)", {}},
      {"5", "invalid type: integer `5`, expected struct WaitSpec", {}},
      {R"({"stable_ms":-5})", "invalid value: integer `-5`, expected u64", {}},
      {R"({"run_end":null})", "invalid type: null, expected a boolean", {}},
  };
  for (const Case& c : cases) {
    auto r = test::read_stream<WaitSpec>(c.text);
    EXPECT_EQ(outcome(r), c.outcome) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.expected) << c.text;
    }
  }
}

TEST(ResponseJson, ReplyLines) {
  json::Object result;
  result.insert("z", json::Value(1));
  result.insert("a", json::Value(nullptr));
  struct Case {
    Response response;
    const char* json;
  };
  const Case cases[] = {
      {{Response::Ok{json::Value(result), std::nullopt}}, R"({"result":{"z":1,"a":null}})"},
      {{Response::Ok{json::Value(), std::nullopt}}, R"({"result":null})"},
      {{Response::Ok{json::Value(true), "0.3.2+1700000000/2"}},
       R"({"result":true,"daemon":"0.3.2+1700000000/2"})"},
      {{Error(ErrorCode::kBusy, "daemon is stopping; request was not dispatched")},
       R"({"error":{"code":"BUSY","message":"daemon is stopping; request was not dispatched"}})"},
      {{Error(ErrorCode::kUsage, "bad request: x").with_hint("h")},
       R"({"error":{"code":"USAGE","message":"bad request: x","hint":"h"}})"},
  };
  for (const Case& c : cases) {
    std::string out;
    serialize_json(c.response, out);
    EXPECT_EQ(out, c.json);
  }
  EXPECT_EQ(to_value(SessionState::kWaitingInput), json::Value("waiting_input"));
  EXPECT_EQ(to_value(JobState::kLost), json::Value("lost"));
  EXPECT_EQ(to_value(PromptKind::kRepl), json::Value("repl"));
}

}  // namespace
}  // namespace vorn
