/*
 * Checks the JSON form of requests in both directions: requests built in C++ are written and
 * compared with exact texts, and request frames are read from JSON text and from a parsed JSON
 * value. The helpers write, read_text and read_value boil a call down to one string, so the cases
 * can be kept as tables of input and expected text. The frame tables look at the method name or
 * the error message alone; the round-trip test compares whole requests and so ties the writer to
 * both readers. Separate tests cover the lookup of field names and the line and column that errors
 * from text carry.
 */
#include "core/ipc/request_codec.hpp"

#include "core/ipc/record_codec.hpp"
#include "core/ipc/request_tables.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/describe.hpp"
#include "core/json/parse.hpp"

namespace vorn {
namespace {

// Gives the writer's output as a return value. GoldenTexts compares it with literals, and the
// round-trip test feeds it back to the readers.
std::string write(const Request& r) {
  std::string out;
  serialize_json(r, out);
  return out;
}

// The comparison is byte for byte, so key order counts, and so does the choice between writing
// null and leaving a key out. That choice is made per field: an unset timeout_ms in exec is
// written as null, while an unset fingerprint in host_trust has no key at all. Changing a field
// from one style to the other fails here even if the readers accept both.
TEST(RequestWriter, GoldenTexts) {
  ExecParams exec;
  exec.host = "web1";
  exec.command = "ls";
  // A pair is written as a two-element array, giving [["A","1"]], not as an object with A as its
  // key.
  exec.env = {{"A", "1"}};
  // Shared by the exec row and the exec_start row, where the same object sits one level deeper
  // under a second "params". Both rows thus require the same text for the same ExecParams.
  const std::string exec_json =
      R"({"host":"web1","command":"ls","timeout_ms":null,"sudo":false,"cwd":null,"env":[["A","1"]],)"
      R"("env_secrets":[],"stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null})";

  // With just the host set, this shows the defaults: name, cols and rows appear as null and the
  // lists as [], whereas persist and agent don't appear.
  OpenParams open_plain;
  open_plain.host = "h";
  OpenParams open_full = open_plain;
  open_full.name = "build";
  open_full.cols = 65535;
  // A zero that was set must come out as 0, not as the null that open_plain gives for unset rows.
  open_full.rows = 0;
  open_full.responders = {{"(?i)password:", "{password}", false}};
  open_full.busy_patterns = {"esc to interrupt"};
  // Written because it is true; the default leaves the key out, as the open_plain row shows.
  open_full.persist = true;
  open_full.agent = "claude";

  // The wait member stays at its defaults and is still written, as an empty object. The agent key,
  // also unset, is left out.
  req::SessionSend send;
  send.id = "s1";
  send.text = "y";
  send.enter = true;
  req::SessionRead read;
  read.id = "s1";
  // Zero is a set value here, so stable_ms appears as 0. In the send request above it is unset and
  // absent, which makes "wait" come out as {}.
  read.wait.stable_ms = 0;
  read.wait.run_end = true;
  read.agent = "a";

  // Neither the destination host nor an option is set: dst is written with its path alone, and
  // opts as {}.
  req::Copy copy_plain;
  copy_plain.dst.path = "/tmp";
  req::Copy copy_one = copy_plain;
  // One source with a host and one without. The second must be written without a host key, and its
  // path "C:/x" must stay whole, colon included.
  copy_one.srcs = {{std::string("web1"), "/etc/hosts"}, {std::nullopt, "C:/x"}};
  copy_one.opts.exclude = {"*.o"};
  req::Copy copy_all = copy_plain;
  // Filled by position: checksum, exclude, delete, dry_run, links, verify, all. Options at their
  // defaults are left out, so this is the row that pins the spelling and order of all seven keys.
  copy_all.opts = {true, {"a", "b"}, true, true, true, true, true};

  // The offset is the largest unsigned 64-bit integer. It must be written digit for digit; a
  // detour through a double would round it up to 18446744073709551616.
  req::OperationRead op_read{"op1", std::nullopt, "stdout", 18446744073709551615ULL, 0};
  req::FileEdit edit{"h", "/f", "a\"b", "c\\d\n\x01\xc3\xa9", false, true, false, false};

  struct Case {
    Request request;
    std::string json;
  };
  // In each row the outer braces fill Case and the inner ones build the Request from its
  // alternative. Requests without parameters, such as ping, are written with no "params" key at
  // all, not with a null one.
  const Case cases[] = {
      {{req::Ping{}}, R"({"method":"ping"})"},
      {{req::Shutdown{}}, R"({"method":"shutdown"})"},
      {{req::DaemonStatus{}}, R"({"method":"daemon_status"})"},
      {{req::OperationList{}}, R"({"method":"operation_list"})"},
      {{req::SessionList{}}, R"({"method":"session_list"})"},
      {{req::ForwardList{}}, R"({"method":"forward_list"})"},
      {{req::HostTrust{"web1", std::nullopt}},
       R"({"method":"host_trust","params":{"host":"web1"}})"},
      {{req::HostTrust{"web1", "SHA256:abc"}},
       R"({"method":"host_trust","params":{"host":"web1","fingerprint":"SHA256:abc"}})"},
      {{exec}, R"({"method":"exec","params":)" + exec_json + "}"},
      {{req::ExecStart{"op1", exec}},
       R"({"method":"exec_start","params":{"id":"op1","params":)" + exec_json + "}}"},
      {{op_read},
       R"({"method":"operation_read","params":{"id":"op1","host":null,"stream":"stdout",)"
       R"("offset":18446744073709551615,"limit":0}})"},
      {{open_plain},
       R"({"method":"session_open","params":{"host":"h","name":null,"cols":null,"rows":null,)"
       R"("responders":[],"encoding":null,"term":null,"no_autofill":false,"busy_patterns":[]}})"},
      {{open_full},
       R"({"method":"session_open","params":{"host":"h","name":"build","cols":65535,"rows":0,)"
       R"("responders":[{"pattern":"(?i)password:","reply":"{password}","enter":false}],)"
       R"("encoding":null,"term":null,"no_autofill":false,"busy_patterns":["esc to interrupt"],)"
       R"("persist":true,"agent":"claude"}})"},
      {{req::SessionRun{"s1", "make", 5000, std::nullopt}},
       R"({"method":"session_run","params":{"id":"s1","command":"make","timeout_ms":5000}})"},
      {{send},
       R"({"method":"session_send","params":{"id":"s1","text":"y","keys":null,"enter":true,)"
       R"("wait_ms":0,"timeout_ms":0,"if_prompt":null,"paste":false,"wait":{}}})"},
      {{read},
       R"({"method":"session_read","params":{"id":"s1","wait_ms":0,"timeout_ms":0,)"
       R"("wait":{"stable_ms":0,"run_end":true},"agent":"a"}})"},
      {{req::SessionResize{"s1", 65535, 1}},
       R"({"method":"session_resize","params":{"id":"s1","cols":65535,"rows":1}})"},
      {{copy_plain},
       R"({"method":"copy","params":{"srcs":[],"dst":{"path":"/tmp"},"sudo":false,"mode":null,"opts":{}}})"},
      {{copy_one},
       R"({"method":"copy","params":{"srcs":[{"host":"web1","path":"/etc/hosts"},{"path":"C:/x"}],)"
       R"("dst":{"path":"/tmp"},"sudo":false,"mode":null,"opts":{"exclude":["*.o"]}}})"},
      {{copy_all},
       R"({"method":"copy","params":{"srcs":[],"dst":{"path":"/tmp"},"sudo":false,"mode":null,)"
       R"("opts":{"checksum":true,"exclude":["a","b"],"delete":true,"dry_run":true,"links":true,)"
       R"("verify":true,"all":true}}})"},
      {{edit},
       "{\"method\":\"file_edit\",\"params\":{\"host\":\"h\",\"path\":\"/f\",\"old\":\"a\\\"b\","
       "\"new\":\"c\\\\d\\n\\u0001\xc3\xa9\",\"replace_all\":false,\"backup\":true,\"sudo\":false,"
       "\"secrets\":false}}"},
      {{req::JobLogs{"j1", std::nullopt, 20, 4096}},
       R"({"method":"job_logs","params":{"id":"j1","offset":null,"tail":20,"max_bytes":4096}})"},
      {{req::Status{"web1", {}, 5, false}},
       R"({"method":"status","params":{"host":"web1","only":[],"top":5,"sudo":false}})"},
      {{JobStartParams{"h", "sleep 9", std::nullopt, "/", true, {}, {{"K", "s"}}}},
       R"({"method":"job_start","params":{"host":"h","command":"sleep 9","name":null,"cwd":"/",)"
       R"("sudo":true,"env":[],"env_secrets":[["K","s"]]}})"},
      {{req::ForwardAdd{"h", "8080:localhost:80", std::nullopt, std::nullopt}},
       R"({"method":"forward_add","params":{"host":"h","local":"8080:localhost:80","remote":null,"dynamic":null}})"},
  };
  // No label is needed on a failure, since the expected text printed by the check contains the
  // method name.
  for (const Case& c : cases) EXPECT_EQ(write(c.request), c.json);
}

// The key readers: a key's field index, or one past the last field (skip).
TEST(RequestKeys, IndexOrSkip) {
  // The record is a template argument, so the lookup runs while the table is being built and a row
  // keeps just the two numbers.
  struct Case {
    std::size_t got;
    std::size_t expected;
  };
  // The index counts declared fields, including those the writer may leave out: agent is 10 in
  // OpenParams although a plain open request doesn't write it. ExecParams has twelve fields, so
  // "parallel" gives 11, and "Host" gives 12 because letter case matters. For Copy, "opts" is the
  // last field at 4 and "extra" gives 5. Inserting a field in the middle of a record shifts the
  // numbers after it.
  const Case cases[] = {
      {deserialize_field<ExecParams>("host"), 0},
      {deserialize_field<ExecParams>("parallel"), 11},
      {deserialize_field<ExecParams>("Host"), 12},
      {deserialize_field<OpenParams>("agent"), 10},
      {deserialize_field<JobStartParams>("env_secrets"), 6},
      {deserialize_field<WaitSpec>("run_end"), 3},
      {deserialize_field<CopyOptions>("delete"), 2},
      {deserialize_field<req::Copy>("opts"), 4},
      {deserialize_field<req::Copy>("extra"), 5},
      {deserialize_field<req::FileWrite>("secrets"), 8},
      {deserialize_field<req::FileEdit>("new"), 3},
      {deserialize_field<req::Logs>("sudo"), 7},
      {deserialize_field<req::Perf>("series"), 3},
      {deserialize_field<req::OperationRead>("limit"), 4},
      {deserialize_field<req::SessionSend>("agent"), 9},
      {deserialize_field<req::SessionRead>("wait"), 3},
      {deserialize_field<req::SessionExpect>("pattern"), 1},
      {deserialize_field<req::JobLogs>("max_bytes"), 3},
      {deserialize_field<req::JobPrune>("older_than_secs"), 1},
      {deserialize_field<req::ForwardAdd>("dynamic"), 3},
      {deserialize_field<req::FileRead>("encoding"), 5},
  };
  // The row number is printed because two unequal indexes alone wouldn't tell which record or key
  // was looked up.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].got, cases[i].expected) << i;
}

// Reads a request straight from text and gives its method name, or the message of the first
// failure. It uses message(), which leaves out the line and column; the Positions test covers
// those through text().
std::string read_text(std::string_view text) {
  json::Reader in(text);
  auto r = request_deserialize_stream(in);
  if (!r) return r.error().message();
  // Reading the request doesn't by itself show that the input ended there, so what follows is
  // checked separately. Blanks at the end are allowed, as the row with spaces around the array
  // form shows.
  auto end = in.expect_end();
  if (!end) return end.error().message();
  return std::string(r->method_name());
}

// The same reduction by way of a parsed JSON value. The whole text is parsed before the request is
// looked at, so a syntax error wins over a fault in the frame.
std::string read_value(std::string_view text) {
  auto v = json::parse_value(text);
  // The prefix marks failures of the JSON parser, so that a row can't pass by failing at the wrong
  // stage: a missing colon must give "parse: expected `:`" here, while read_text gives the message
  // bare.
  if (!v) return "parse: " + v.error().message();
  auto r = request_from_value(std::move(*v));
  return r ? std::string(r->method_name()) : r.error().message();
}

// Builds the unknown-method message from the same name list that holds the request methods, so
// rows for other wrong names needn't repeat the long list.
std::string all_methods_message(std::string_view name) {
  return json::unknown_variant(name, kRequestMethodNames).message();
}

// The frame as the daemon reads it from the request line and as the MCP
// server reads it from a JSON value: (input, from text, from a value; "" =
// same as from text).
TEST(RequestReader, FrameForms) {
  const std::string unknown = all_methods_message("pong");
  // Pins the list as a literal once. The expectations below are derived from kRequestMethodNames,
  // so a wrong or reordered name there could otherwise agree with itself. ASSERT stops the test
  // before the table, which would only repeat the same mismatch.
  ASSERT_EQ(unknown,
            "unknown variant `pong`, expected one of `ping`, `shutdown`, `daemon_status`, "
            "`host_test`, `host_trust`, `host_disconnect`, `key_deploy`, `exec`, `exec_start`, "
            "`operation_status`, `operation_wait`, `operation_read`, `operation_cancel`, "
            "`operation_list`, `session_open`, `session_run`, `session_send`, `session_read`, "
            "`session_expect`, `session_screen`, `session_peek`, `session_resize`, "
            "`session_close`, `session_list`, `job_start`, `job_status`, `job_logs`, `job_wait`, "
            "`job_kill`, `job_rm`, `job_list`, `job_prune`, `file_read`, `file_write`, "
            "`file_edit`, `file_ls`, `file_stat`, `copy`, `status`, `perf`, `diag`, `logs`, "
            "`forward_add`, `forward_list`, `forward_stop`");
  struct Case {
    std::string input;
    std::string text;
    std::string value;
  };
  // Member order matters where params come before the method, since their type isn't known yet.
  // Thirteen elements for the twelve ExecParams fields give "trailing characters" from text when
  // the method comes first, but "invalid length 13, expected 12 elements in sequence" when params
  // do; a JSON value shows two wordings as well. Ping accepts params that are absent or null and
  // refuses {} and [], while exec needs them. The array form must have both elements, even for
  // ping.
  const Case cases[] = {
      {R"({"method":"ping"})", "ping", ""},
      {R"({"method":"ping","params":null})", "ping", ""},
      {R"({"params":null,"method":"ping"})", "ping", ""},
      {R"( [ "ping" , null ] )", "ping", ""},
      {R"({"method":{"ping":null}})", "ping", ""},
      {R"({"m\u0065thod":"ping"})", "ping", ""},
      {R"(["exec",["a","b"]])", "exec", ""},
      {R"({"x":[1,{"a":[]}],"method":"ping","y":null,"params":null,"z":{"q":[[]]}})", "ping", ""},
      {R"(["ping"])", "invalid length 1, expected adjacently tagged enum Request", ""},
      {"[]", "invalid length 0, expected adjacently tagged enum Request", ""},
      {R"(["ping",null,1])", "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {R"([{"ping":null},null])", "invalid type: map, expected variant identifier", ""},
      {R"([5,null])", "invalid type: integer `5`, expected variant identifier", ""},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum Request", ""},
      {R"("ping")", R"(invalid type: string "ping", expected adjacently tagged enum Request)", ""},
      {R"({"method":"ping","params":{}})", "invalid type: map, expected unit variant Request::Ping",
       ""},
      {R"({"params":[],"method":"ping"})",
       "invalid type: sequence, expected unit variant Request::Ping", ""},
      {R"({"method":"forward_list","params":0})",
       "invalid type: integer `0`, expected unit variant Request::ForwardList", ""},
      {R"({"method":"session_list","params":false})",
       "invalid type: boolean `false`, expected unit variant Request::SessionList", ""},
      {R"({"method":"exec"})", "missing field `params`", ""},
      {R"({"method":"host_test"})", "missing field `params`", ""},
      {"{}", "missing field `method`", ""},
      {R"({"params":{}})", "missing field `method`", ""},
      {R"({"Method":"ping"})", "missing field `method`", ""},
      {R"({"method":"ping","method":"ping"})", "duplicate field `method`", "ping"},
      {R"({"params":null,"params":null,"method":"ping"})", "duplicate field `params`", "ping"},
      {R"({"method":"ping","params":null,"params":null})", "duplicate field `params`", "ping"},
      {R"({"method":5})", "expected value", "invalid type: integer `5`, expected string or map"},
      {R"({"method":"pong"})", unknown, ""},
      {R"({"method":"Exec","params":{}})", all_methods_message("Exec"), ""},
      {R"({"method":{"ping":1}})", "invalid type: integer `1`, expected unit", ""},
      {R"({"method":{}})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"method":{"ping":null,"exec":null}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"method":{1:null}})", "key must be a string", "parse: key must be a string"},
      {R"({"method" "ping"})", "expected `:`", "parse: expected `:`"},
      {R"({"method":)", "EOF while parsing a value", "parse: EOF while parsing a value"},
      {R"({"method":"ping","params":nul})", "expected ident", "parse: expected ident"},
      {R"(["ping",{}])", "invalid type: map, expected unit variant Request::Ping", ""},
      {R"({"method":"exec","params":{"host":"a","command":"b"}})", "exec", ""},
      {R"({"params":["a","b"],"method":"exec"})", "exec", ""},
      {R"({"method":"exec","params":{"host":"a","host":"a","command":"b"}})",
       "duplicate field `host`", "exec"},
      {R"({"params":{"host":"a","host":"a","command":"b"},"method":"exec"})",
       "duplicate field `host`", "exec"},
      {R"({"params":["a","b",null,false,null,[],[],null,null,false,null,null,0],"method":"exec"})",
       "invalid length 13, expected 12 elements in sequence", ""},
      {R"({"method":"exec","params":["a","b",null,false,null,[],[],null,null,false,null,null,0]})",
       "trailing characters", "invalid length 13, expected fewer elements in array"},
      {R"({"method":"exec_start","params":{"params":["a","b"],"id":"op"}})", "exec_start", ""},
      {R"({"method":"exec_start","params":{"id":"op"}})", "missing field `params`", ""},
      {R"({"method":"exec_start","params":{"id":null,"params":["a","b"]}})",
       "invalid type: null, expected a string", ""},
      {R"({"method":"exec_start","params":["op",["a","b"]]})",
       "invalid type: sequence, expected struct variant Request::ExecStart", ""},
      {R"({"method":"file_read","params":{}})", "missing field `host`", ""},
      {R"({"params":{},"method":"file_read"})", "missing field `host`", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_text(c.input), c.text) << c.input;
    // An empty value column means the text outcome applies. Repeated keys need their own entry,
    // because a JSON value has already merged them and the request reads normally.
    EXPECT_EQ(read_value(c.input), c.value.empty() ? c.text : c.value) << c.input;
  }
}

// Compares complete requests, where the frame table sees just the method name. Fields left at
// their defaults are written as null, false or [], so this also requires the readers to turn those
// back into the same defaults.
TEST(RequestReader, DecodedParamsRoundTrip) {
  ExecParams p;
  p.host = "web1";
  p.command = "ls";
  p.timeout_ms = 5;
  p.env = {{"A", "1"}};
  // Covers a bare parameter record, a record nested beside an id, and two requests that are
  // written without params.
  for (const Request& r : {Request{p}, Request{req::ExecStart{"op1", p}}, Request{req::Ping{}},
                           Request{req::ForwardList{}}}) {
    const std::string text = write(r);
    json::Reader in(text);
    EXPECT_EQ(*request_deserialize_stream(in), r) << text;
    EXPECT_EQ(*request_from_value(std::move(*json::parse_value(text))), r) << text;
  }
}

// Errors read from the line name their column; those of params met before
// the method take the place the reader stands once the method is read: the
// tag's last byte, or the request's closing brace when the tag came last.
TEST(RequestReader, Positions) {
  // Columns count from 1. In {"params":{"host":1},"method":"exec"} the wrong value stands at
  // column 19, but the error says 37, the closing brace, since the tag came last; a space before
  // that brace makes it 38. When another member follows, it says 36, the closing quote of "exec".
  // The first two rows differ because empty params are reported at their closing brace, column 28,
  // and non-empty ones at their opening brace, column 27.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"method":"ping","params":{}})",
       "invalid type: map, expected unit variant Request::Ping at line 1 column 28"},
      {R"({"method":"ping","params":{"a":1}})",
       "invalid type: map, expected unit variant Request::Ping at line 1 column 27"},
      {R"({"method":"ping","method":"ping"})", "duplicate field `method` at line 1 column 25"},
      {R"({"method":"exec"})", "missing field `params` at line 1 column 17"},
      {R"({"params":{"host":1},"method":"exec"})",
       "invalid type: integer `1`, expected a string at line 1 column 37"},
      {R"({"params":{"host":1},"method":"exec" })",
       "invalid type: integer `1`, expected a string at line 1 column 38"},
      {R"({"params":{"host":1},"method":"exec","x":0})",
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"params":{"host":1},"method":{"exec":null},"x":0})",
       "invalid type: integer `1`, expected a string at line 1 column 43"},
  };
  for (const auto& [text, error] : cases) {
    json::Reader in(text);
    auto r = request_deserialize_stream(in);
    // ASSERT, because the next line takes the error out of r, which exists only if the read
    // failed.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), error);
  }
}

}  // namespace
}  // namespace vorn
