// The single-value readers: numbers, enumerations held in values, lists of
// texts in buffered content, the operation record's hosts map and the fields
// of persistent.json.

#include "core/ipc/field_readers.hpp"

#include <gtest/gtest.h>

#include "codec_test_util.hpp"
#include "core/ipc/operation_codec.hpp"
#include "core/json/parse.hpp"

namespace vorn {
namespace {

using test::outcome;

template <class F>
std::string on_text(F read, std::string_view text) {
  json::Reader in(text);
  auto r = read(in);
  if (!r) return r.error().message();
  auto end = in.expect_end();
  return end ? "ok" : end.error().message();
}

TEST(StreamNumberReaders, RangesAndNames) {
  auto u16 = [](json::Reader& in) { return stream_read_opt_u16(in); };
  auto u32 = [](json::Reader& in) { return stream_read_uint_field(in); };
  auto u64 = [](json::Reader& in) { return stream_read_u64(in); };
  auto size = [](json::Reader& in) { return stream_read_opt_u64(in); };
  auto boolean = [](json::Reader& in) { return stream_read_bool(in); };
  auto text = [](json::Reader& in) { return stream_read_opt_string(in); };
  const std::tuple<std::string, std::string, std::string> rows[] = {
      {"u16", "65535", "ok"},
      {"u16", "null", "ok"},
      {"u16", "65536", "invalid value: integer `65536`, expected u16"},
      {"u16", "-1", "invalid value: integer `-1`, expected u16"},
      {"u32", "4294967295", "ok"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", "-1", "invalid value: integer `-1`, expected u32"},
      {"u32", "null", "invalid type: null, expected u32"},
      {"u64", "18446744073709551615", "ok"},
      {"u64", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"u64", "1.0", "invalid type: floating point `1.0`, expected u64"},
      {"u64", "-0", "invalid type: floating point `-0.0`, expected u64"},
      {"u64", "nule", "expected ident"},
      {"u64", "nul", "EOF while parsing a value"},
      {"u64", "", "EOF while parsing a value"},
      {"size", "1e3", "invalid type: floating point `1000.0`, expected usize"},
      {"bool", "true", "ok"},
      {"bool", "trux", "expected ident"},
      {"bool", "0", "invalid type: integer `0`, expected a boolean"},
      {"text", " null ", "ok"},
      {"text", R"("a\u00e9")", "ok"},
      {"text", "[1]", "invalid type: sequence, expected a string"},
  };
  for (const auto& [kind, input, expected] : rows) {
    std::string got = kind == "u16"    ? on_text(u16, input)
                      : kind == "u32"  ? on_text(u32, input)
                      : kind == "u64"  ? on_text(u64, input)
                      : kind == "size" ? on_text(size, input)
                      : kind == "bool" ? on_text(boolean, input)
                                       : on_text(text, input);
    EXPECT_EQ(got, expected) << kind << " " << input;
  }
  json::Reader pairs(R"([["A","1"],["A","2"]])");
  EXPECT_EQ(*stream_read_opt_env_pairs(pairs), (EnvPairs{{"A", "1"}, {"A", "2"}}));
}

TEST(EnumValueReaders, StringOrSingleKeyObject) {
  auto code = [](const char* t) {
    return outcome(enum_from_value<ErrorCode>(*json::parse_value(t)));
  };
  auto state = [](const char* t) {
    return outcome(enum_from_value<SessionState>(*json::parse_value(t)));
  };
  auto prompt = [](const char* t) {
    return outcome(prompt_kind_from_value(*json::parse_value(t)));
  };
  const std::pair<std::string, std::string> cases[] = {
      {code(R"("BUSY")"), "ok"},
      {code(R"({"USAGE":null})"), "ok"},
      {code("10"), "invalid type: integer `10`, expected string or map"},
      {code(R"("usage")"), unknown_error_code_message("usage")},
      {code("{}"), "invalid value: map, expected map with a single key"},
      {code(R"({"USAGE":null,"IO":null})"), "invalid value: map, expected map with a single key"},
      {state(R"({"quiet":null})"), "ok"},
      {state(R"({"quiet":5})"), "invalid type: integer `5`, expected unit"},
      {state(R"("Running")"),
       "unknown variant `Running`, expected one of `running`, `waiting_input`, `quiet`, `exited`, "
       "`disconnected`"},
      {state(R"("running ")"),
       "unknown variant `running `, expected one of `running`, `waiting_input`, `quiet`, `exited`, "
       "`disconnected`"},
      {prompt("null"), "ok"},
      {prompt(R"({"shell":null})"), "ok"},
      {prompt(R"({"shell":null,"repl":null})"),
       "invalid value: map, expected map with a single key"},
      {prompt("3"), "invalid type: integer `3`, expected string or map"},
      {prompt(R"("Shell")"),
       "unknown variant `Shell`, expected one of `password`, `confirm`, `shell`, `repl`, `pager`, "
       "`input`"},
      {code(R"({"IO":1})"), "invalid type: integer `1`, expected unit"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  EXPECT_EQ(*enum_from_value<ErrorCode>(*json::parse_value(R"("BUSY")")), ErrorCode::kBusy);
  EXPECT_EQ(*enum_from_value<JobState>(*json::parse_value(R"("killed")")), JobState::kKilled);
  EXPECT_EQ(*prompt_kind_from_value(*json::parse_value(R"("shell")")), PromptKind::kShell);
  EXPECT_EQ(*prompt_kind_from_value(json::Value()), std::nullopt);
}

TEST(ValueReaders, OptionalSignedAndTextLists) {
  auto i64 = [](const char* t) { return outcome(op_value_read_opt_i64(*json::parse_value(t))); };
  EXPECT_EQ(i64("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(i64("1.0"), "invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(i64(R"("1")"), R"(invalid type: string "1", expected i64)");
  EXPECT_EQ(*op_value_read_opt_i64(*json::parse_value("-1")), -1);
  EXPECT_EQ(*op_value_read_opt_i64(*json::parse_value("null")), std::nullopt);

  auto list = [](const char* t) { return content_read_str_list(*json::parse_content(t)); };
  EXPECT_EQ(*list(R"(["b","a"])"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(outcome(list(R"("a")")), R"(invalid type: string "a", expected a sequence)");
  EXPECT_EQ(outcome(list(R"(["a",1])")), "invalid type: integer `1`, expected a string");
}

TEST(OperationHostsMap, FromText) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "ok"},
      {"[]", "invalid type: sequence, expected a map"},
      {R"({"a":["sent"]})", "invalid length 1, expected struct Progress with 3 elements"},
      {R"({"a":["sent",null,null,1]})", "trailing characters"},
      {R"({"a":{"stdout_path":"/o"}})", "missing field `state`"},
      {R"({"a":{"state":"x","state":"y"}})", "duplicate field `state`"},
      {R"({"a":{"state":"x","u":[1,{"v":2}]}})", "ok"},
      {R"({"a":{"state":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"a":"sent"})", R"(invalid type: string "sent", expected struct Progress)"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(on_text([](json::Reader& in) { return progress_map_from_stream(in); }, text),
              expected)
        << text;
  }
  json::Reader in(
      R"({"web2":["a",null,null],"db":{"state":"b"},"web2":{"state":"c","stderr_path":"/e"}})");
  auto hosts = *progress_map_from_stream(in);
  ASSERT_EQ(hosts.size(), 2U);
  EXPECT_EQ(hosts.begin()->first, "db");
  EXPECT_EQ(hosts["web2"], (Progress{"c", std::nullopt, "/e"}));
}

TEST(PersistentJsonFields, Readers) {
  auto cols = [](json::Reader& in) { return persist_stream_read_uint(in); };
  auto flag = [](json::Reader& in) { return persist_stream_read_bool(in); };
  auto name = [](json::Reader& in) { return persist_stream_read_opt_string(in); };
  EXPECT_EQ(on_text(cols, "200"), "ok");
  EXPECT_EQ(on_text(cols, "65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(on_text(cols, "-1"), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(on_text(cols, "80.0"), "invalid type: floating point `80.0`, expected u16");
  EXPECT_EQ(on_text(flag, "0"), "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(on_text(name, "null"), "ok");
  EXPECT_EQ(on_text(name, "nulL"), "expected ident");
}

}  // namespace
}  // namespace vorn
