#include "core/ipc/exec_codec.hpp"

#include <gtest/gtest.h>

#include "codec_test_util.hpp"

namespace vorn {
namespace {

using test::outcome;

Truncated preview(std::string text) {
  Truncated t;
  t.total_bytes = text.size();
  t.text = std::move(text);
  return t;
}

TEST(ExecResultJson, GoldenTextsAndRoundTrips) {
  ExecResult plain;
  plain.host = "web1";
  plain.exit_code = 0;
  plain.stdout = preview("hi\n");
  plain.duration_ms = 12;
  plain.execution_state = "completed";

  ExecResult full = plain;
  full.exit_code.reset();
  full.signal = "KILL";
  full.stdout.truncated = true;
  full.stdout.full_output_path = "/o/full.txt";
  full.stdout.saved_bytes = 18446744073709551615ULL;
  full.stderr.partial_output_path = "/o/p.txt";
  full.stderr.capture_error = "disk full";
  full.stderr.dropped_bytes = 7;
  full.timed_out = true;
  full.killed = true;
  full.error = Error(ErrorCode::kTimeout, "timed out").with_hint("raise --timeout");
  full.hint = "h";
  full.host_key = "SHA256:x";
  full.cancelled = true;
  full.execution_state = "unknown";

  ExecResult negative = plain;
  negative.exit_code = -1;
  negative.stdout = preview("\"q\" \\ \x01 \xc3\xa9");

  struct Case {
    const ExecResult* record;
    const char* json;
  };
  const Case cases[] = {
      {&plain,
       R"({"host":"web1","exit_code":0,)"
       R"("stdout":{"text":"hi\n","truncated":false,"total_bytes":3,"saved_bytes":0,"dropped_bytes":0},)"
       R"("stderr":{"text":"","truncated":false,"total_bytes":0,"saved_bytes":0,"dropped_bytes":0},)"
       R"("duration_ms":12,"timed_out":false,"cancelled":false,"execution_state":"completed"})"},
      {&full,
       R"({"host":"web1","exit_code":null,"signal":"KILL",)"
       R"("stdout":{"text":"hi\n","truncated":true,"total_bytes":3,"full_output_path":"/o/full.txt",)"
       R"("saved_bytes":18446744073709551615,"dropped_bytes":0},)"
       R"("stderr":{"text":"","truncated":false,"total_bytes":0,"saved_bytes":0,"dropped_bytes":7,)"
       R"("partial_output_path":"/o/p.txt","capture_error":"disk full"},)"
       R"("duration_ms":12,"timed_out":true,"killed":true,)"
       R"("error":{"code":"TIMEOUT","message":"timed out","hint":"raise --timeout"},)"
       R"("hint":"h","host_key":"SHA256:x","cancelled":true,"execution_state":"unknown"})"},
      {&negative,
       R"({"host":"web1","exit_code":-1,)"
       "\"stdout\":{\"text\":\"\\\"q\\\" \\\\ \\u0001 "
       "\xc3\xa9\",\"truncated\":false,\"total_bytes\":10,"
       R"("saved_bytes":0,"dropped_bytes":0},)"
       R"("stderr":{"text":"","truncated":false,"total_bytes":0,"saved_bytes":0,"dropped_bytes":0},)"
       R"("duration_ms":12,"timed_out":false,"cancelled":false,"execution_state":"completed"})"},
  };
  for (const Case& c : cases) {
    std::string value_form;
    EXPECT_EQ(test::both_forms(*c.record, &value_form), c.json);
    EXPECT_EQ(value_form, c.json);
    EXPECT_EQ(*test::read_stream<ExecResult>(c.json), *c.record) << c.json;
    EXPECT_EQ(*test::read_value<ExecResult>(c.json), *c.record) << c.json;
    EXPECT_EQ(*test::read_content<ExecResult>(c.json), *c.record) << c.json;
  }
}

TEST(ExecParamsJson, GoldenTextsAndRoundTrips) {
  ExecParams bare;
  bare.host = "web1";
  bare.command = "uptime";

  ExecParams full;
  full.host = "@all";
  full.command = "echo \"$X\"";
  full.timeout_ms = 0;
  full.sudo = true;
  full.cwd = "/srv";
  full.env = {{"A", "1"}, {"A", "2"}};
  full.env_secrets = {{"TOKEN", "api"}};
  full.stdin_b64 = "aGk=";
  full.max_output = 18446744073709551615ULL;
  full.pty = true;
  full.encoding = "gbk";
  full.parallel = 8;

  struct Case {
    const ExecParams* record;
    const char* json;
  };
  const Case cases[] = {
      {&bare,
       R"({"host":"web1","command":"uptime","timeout_ms":null,"sudo":false,"cwd":null,"env":[],)"
       R"("env_secrets":[],"stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null})"},
      {&full, R"({"host":"@all","command":"echo \"$X\"","timeout_ms":0,"sudo":true,"cwd":"/srv",)"
              R"("env":[["A","1"],["A","2"]],"env_secrets":[["TOKEN","api"]],"stdin_b64":"aGk=",)"
              R"("max_output":18446744073709551615,"pty":true,"encoding":"gbk","parallel":8})"},
  };
  for (const Case& c : cases) {
    std::string value_form;
    EXPECT_EQ(test::both_forms(*c.record, &value_form), c.json);
    EXPECT_EQ(value_form, c.json);
    EXPECT_EQ(*test::read_stream<ExecParams>(c.json), *c.record);
    EXPECT_EQ(*test::read_value<ExecParams>(c.json), *c.record);
    EXPECT_EQ(*test::read_content<ExecParams>(c.json), *c.record);
  }
  // The short forms read the same record.
  for (const char* text : {R"({"host":"web1","command":"uptime"})", R"(["web1","uptime"])",
                           R"({"command":"uptime","id":"x","wait":{"a":[1]},"host":"web1"})"}) {
    EXPECT_EQ(*test::read_stream<ExecParams>(text), bare) << text;
    EXPECT_EQ(*test::read_value<ExecParams>(text), bare) << text;
    EXPECT_EQ(*test::read_content<ExecParams>(text), bare) << text;
  }
  ExecParams sudo_only = bare;
  sudo_only.sudo = true;
  EXPECT_EQ(*test::read_stream<ExecParams>(R"(["web1","uptime",null,true])"), sudo_only);
}

// Each row: input, then the outcome through JSON text, a JSON value and
// buffered content ("" = same as the text path; buffered content keeps a
// repeated key as JSON text does, while a JSON value keeps the last).
struct ReadCase {
  const char* input;
  const char* stream;
  const char* value = "";
  const char* content = "";
};

template <class R>
void expect_outcomes(const ReadCase& c) {
  std::string value = *c.value ? c.value : c.stream;
  std::string content = *c.content ? c.content : c.stream;
  EXPECT_EQ(outcome(test::read_stream<R>(c.input)), c.stream) << c.input;
  EXPECT_EQ(outcome(test::read_value<R>(c.input)), value) << c.input;
  EXPECT_EQ(outcome(test::read_content<R>(c.input)), content) << c.input;
}

TEST(ExecParamsJson, ReadingRules) {
  const ReadCase cases[] = {
      {"{}", "missing field `host`"},
      {R"({"host":"a"})", "missing field `command`"},
      {R"({"command":"a"})", "missing field `host`"},
      {R"({"Host":"a","command":"b"})", "missing field `host`"},
      {R"(["a"])", "invalid length 1, expected struct ExecParams with 12 elements"},
      {"[]", "invalid length 0, expected struct ExecParams with 12 elements"},
      {R"(["a","b",null,false,null,[],[],null,null,false,null,null,1])", "trailing characters",
       "invalid length 13, expected fewer elements in array",
       "invalid length 13, expected 12 elements in sequence"},
      {"null", "invalid type: null, expected struct ExecParams"},
      {R"("x")", R"(invalid type: string "x", expected struct ExecParams)"},
      {R"({"host":"a","command":"b","sudo":null})", "invalid type: null, expected a boolean"},
      {R"({"host":"a","command":"b","timeout_ms":null})", "ok"},
      {R"({"host":"a","command":"b","timeout_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"host":"a","command":"b","timeout_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"host":"a","command":"b","max_output":1e3})",
       "invalid type: floating point `1000.0`, expected usize"},
      {R"({"host":"a","command":"b","parallel":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"host":"a","command":"b","env":null})", "invalid type: null, expected a sequence"},
      {R"({"host":"a","command":"b","env":{}})", "invalid type: map, expected a sequence"},
      {R"({"host":"a","command":"b","env":[["A"]]})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"host":"a","command":"b","env":[["A","1","2"]]})", "trailing characters",
       "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"host":"a","command":"b","env":["A=1"]})",
       R"(invalid type: string "A=1", expected a tuple of size 2)"},
      {R"({"host":"a","command":"b","command":"c"})", "duplicate field `command`", "ok"},
      {R"({"host":"a","host":"a","command":"b"})", "duplicate field `host`", "ok"},
      {R"({"host":null,"command":"b"})", "invalid type: null, expected a string"},
  };
  for (const ReadCase& c : cases) expect_outcomes<ExecParams>(c);
}

TEST(ExecResultJson, ReadingRules) {
  constexpr const char* kT = R"({"text":"","truncated":false,"total_bytes":0})";
  auto obj = [&](std::string extra) {
    return R"({"host":"a","stdout":)" + std::string(kT) + R"(,"stderr":)" + kT +
           R"(,"duration_ms":5)" + extra + "}";
  };
  const std::string t = kT;
  const std::string six = R"(["a",null,null,)" + t + "," + t + ",5]";
  const std::string five = R"(["a",null,null,)" + t + "," + t + "]";
  const std::string fourteen =
      R"(["a",null,null,)" + t + "," + t + R"(,5,false,false,null,null,null,false,"",1])";
  const std::string cases_text[][4] = {
      {obj(""), "ok", "", ""},
      {six, "ok", "", ""},
      {five, "invalid length 5, expected struct ExecResult with 13 elements", "", ""},
      {R"(["a",0])", "invalid length 3, expected struct ExecResult with 13 elements", "", ""},
      {fourteen, "trailing characters", "invalid length 14, expected fewer elements in array",
       "invalid length 14, expected 13 elements in sequence"},
      {obj(R"(,"exit_code":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64", "", ""},
      {obj(R"(,"exit_code":1.0)"), "invalid type: floating point `1.0`, expected i64", "", ""},
      {obj(R"(,"duration_ms":-1)"), "duplicate field `duration_ms`",
       "invalid value: integer `-1`, expected u64", ""},
      {R"({"host":"a","duration_ms":1.0})", "invalid type: floating point `1.0`, expected u64", "",
       ""},
      {obj(R"(,"execution_state":null)"), "invalid type: null, expected a string", "", ""},
      {obj(R"(,"killed":null)"), "invalid type: null, expected a boolean", "", ""},
      {R"({"host":"a","stdout":null})", "invalid type: null, expected struct Truncated", "", ""},
      {R"({"host":"a","stdout":{"text":"","truncated":false}})", "missing field `total_bytes`", "",
       ""},
      {R"({"host":"a","stdout":{"text":"","total_bytes":-1}})",
       "invalid value: integer `-1`, expected usize", "", ""},
      {R"({"Host":"a"})", "missing field `host`", "", ""},
      {R"({"host":"a","stdout":)" + t + "}", "missing field `stderr`", "", ""},
      {obj(R"(,"note":{"deep":[1,[2,{"x":null}]]})"), "ok", "", ""},
      {obj(R"(,"error":null,"signal":null,"hint":null,"host_key":null)"), "ok", "", ""},
      {obj(R"(,"error":["BUSY","queue full"])"), "ok", "", ""},
      {obj(R"(,"error":["BUSY"])"), "invalid length 1, expected struct Error with 3 elements", "",
       ""},
      {obj(R"(,"error":{"code":{"BUSY":null},"message":"m"})"), "ok", "", ""},
      {obj(R"(,"error":{"code":{"BUSY":1},"message":"m"})"),
       "invalid type: integer `1`, expected unit", "", ""},
      {obj(R"(,"error":{"code":{},"message":"m"})"), "expected value",
       "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {obj(R"(,"error":{"code":10,"message":"m"})"), "expected value",
       "invalid type: integer `10`, expected string or map",
       "invalid type: integer `10`, expected string or map"},
      {obj(R"(,"error":{"code":"usage","message":"m"})"), unknown_error_code_message("usage"), "",
       ""},
      {obj(R"(,"error":{"message":"m"})"), "missing field `code`", "", ""},
  };
  for (const auto& row : cases_text) {
    expect_outcomes<ExecResult>({row[0].c_str(), row[1].c_str(), row[2].c_str(), row[3].c_str()});
  }

  ExecResult defaults = *test::read_value<ExecResult>(obj(""));
  EXPECT_EQ(defaults.exit_code, std::nullopt);
  EXPECT_FALSE(defaults.timed_out || defaults.killed || defaults.cancelled);
  EXPECT_EQ(defaults.execution_state, "");
  EXPECT_EQ(*test::read_value<ExecResult>(six), defaults);
  // Keys in reverse order read the same record.
  std::string reversed =
      R"({"duration_ms":5,"stderr":)" + t + R"(,"stdout":)" + t + R"(,"host":"a"})";
  EXPECT_EQ(*test::read_stream<ExecResult>(reversed), defaults);

  Error busy = *test::read_value<ExecResult>(obj(R"(,"error":["BUSY","queue full"])"))->error;
  EXPECT_EQ(busy, Error(ErrorCode::kBusy, "queue full"));
}

TEST(ExecResultJson, OptionalListAndErrorFromText) {
  struct Case {
    const char* text;
    const char* outcome;
    std::size_t size;  // list length when read
  };
  const Case cases[] = {
      {"null", "none", 0},
      {" [ ] ", "list", 0},
      {R"([{"host":"a","stdout":["",false,0],"stderr":["",false,0],"duration_ms":1}])", "list", 1},
      {"{}", "invalid type: map, expected a sequence", 0},
      {"[1]", "invalid type: integer `1`, expected struct ExecResult", 0},
  };
  for (const Case& c : cases) {
    json::Reader in(c.text);
    auto r = exec_results_deserialize_stream(in);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.outcome) << c.text;
      continue;
    }
    EXPECT_EQ(r->has_value() ? "list" : "none", std::string(c.outcome)) << c.text;
    if (*r) {
      EXPECT_EQ((*r)->size(), c.size);
    }
  }
  json::Reader none("null");
  EXPECT_EQ(*error_deserialize_stream(none), std::nullopt);
  json::Reader err(R"({"hint":null,"message":"m","code":"IO"})");
  EXPECT_EQ(*error_deserialize_stream(err), Error(ErrorCode::kIo, "m"));
  EXPECT_EQ(*error_from_value(json::Value(nullptr)), std::nullopt);
}

// Errors raised while reading text name where they were found.
TEST(ExecResultJson, TextErrorsCarryTheirPosition) {
  json::Reader in(R"({"host":"a","host":"b"})");
  auto r = deserialize_stream<ExecResult>(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "duplicate field `host` at line 1 column 18");
}

}  // namespace
}  // namespace vorn
