// Requests built as JSON values, the MCP server's road: one table per family
// of methods, each case the params value and either the request it decodes to
// (as the client writes its params back) or the error's whole text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/request_codec.hpp"
#include "core/json/parse.hpp"
#include "ipc/request_params_util.hpp"

namespace vorn {
namespace {

// Success and failure share the `expected` field, so a row passes on text alone: written JSON for
// a request that decodes, a message for one that doesn't. The views own nothing. They point at
// literals or at locals of the test body, which have to live until expect_cases returns.
struct Case {
  std::string_view method;
  std::string_view params;    // JSON text; empty: the request has no `params`
  // A request written without a `params` member is expected whole, such as `{"method":"ping"}` for
  // ping.
  std::string_view expected;  // the written params of the request, or the error
};

// Builds the request text, parses it to a JSON value, decodes that value and writes the request
// back, so that one string tells the outcome. Comparing the rewritten params instead of the input
// shows the defaults that were filled in and the unknown keys that were dropped: host_trust with
// `"fingerprint":null` comes back as `{"host":"h"}`.
std::string decode(const Case& c) {
  // In the format string `{{` stands for one brace. The object is left open here because `params`
  // may or may not follow; the closing brace is added last. For ping with "null" the pieces give
  // `{"method":"ping","params":null}`.
  std::string text = fmt::format(R"({{"method":"{}")", c.method);
  // Leaving the member out differs from giving null: host_test without it fails with "missing
  // field `params`", while ping decodes either way.
  if (!c.params.empty()) text += fmt::format(R"(,"params":{})", c.params);
  text += "}";
  auto value = json::parse_value(text);
  // The prefix marks a row whose own text isn't JSON, so that a typing slip in the table can't
  // pass for an error of the decoder.
  if (!value) return "bad test text: " + value.error().message();
  auto request = request_from_value(std::move(*value));
  // The message is compared without a position, as the request is decoded from a value and not
  // from a line of text.
  if (!request) return request.error().message();
  std::string written;
  serialize_json(*request, written);
  // Only the params: `{"method":"m","params":` ... `}`.
  const std::string head = fmt::format(R"({{"method":"{}","params":)", c.method);
  // This also catches a request written under another method name: the whole text comes back and
  // the row shows it.
  if (!written.starts_with(head)) return written;
  // The final 1 is the request's closing brace. For
  // `{"method":"host_trust","params":{"host":"h"}}` the head takes 32 of the 45 characters, so 45
  // - 32 - 1 = 12 are kept: `{"host":"h"}`.
  return written.substr(head.size(), written.size() - head.size() - 1);
}

// A row that fails doesn't stop the loop, so one run reports each wrong row of the table, named by
// its method and params.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c), c.expected) << c.method << " " << c.params;
  }
}

// What the writer gives for an exec with host "h", command "c" and the other ten fields at their
// defaults. Absent optional values are written as null here, so the text has to change whenever a
// field of exec is added or a default moves. Its 12 members match the "12 elements" of the array
// errors.
constexpr std::string_view kExecHC =
    R"({"host":"h","command":"c","timeout_ms":null,"sudo":false,"cwd":null,"env":[],)"
    R"("env_secrets":[],"stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null})";

// Covers methods with no params, methods that take an object only, and exec, which takes an object
// or an array. In exec_start the outer params must be an object, while the `params` inside it may
// have either form, as `{"id":"op","params":["h","c"]}` shows.
TEST(RequestFromValue, HostKeyExecOperation) {
  // The last two closing braces make one, so this is the exec text wrapped in
  // `{"id":"op","params":` and `}`. It is a named local because the table keeps only a view of it.
  const std::string exec_start = fmt::format(R"({{"id":"op","params":{}}})", kExecHC);
  // In the array rows the number in "invalid length" has two meanings. For `["h"]` it is the index
  // of the first element that is missing and has no default, 1 for `command`; for 13 elements it
  // is the full count. Numbers are judged by how they are spelled: 5.0 is refused as a floating
  // point type although it is whole, and -1 is an integer with an invalid value. Keys match by
  // exact case, so `Host` is an unknown key and `host` is still missing.
  expect_cases({
      {"ping", "null", R"({"method":"ping"})"},
      {"ping", "", R"({"method":"ping"})"},
      {"ping", "{}", "invalid type: map, expected unit variant Request::Ping"},
      {"ping", "false", "invalid type: boolean `false`, expected unit variant Request::Ping"},
      {"operation_list", "null", R"({"method":"operation_list"})"},
      {"shutdown", "[]", "invalid type: sequence, expected unit variant Request::Shutdown"},
      {"host_test", R"(["web1"])",
       "invalid type: sequence, expected struct variant Request::HostTest"},
      {"host_test", R"("web1")",
       R"(invalid type: string "web1", expected struct variant Request::HostTest)"},
      {"host_test", "", "missing field `params`"},
      {"host_trust", R"({"host":"h","fingerprint":null})", R"({"host":"h"})"},
      {"host_trust", R"({"host":"h"})", R"({"host":"h"})"},
      {"key_deploy", R"({"key":"k"})", "missing field `host`"},
      {"key_deploy", R"({"host":"h"})", "missing field `key`"},
      {"exec", R"(["h","c"])", kExecHC},
      {"exec", R"({"command":"c","host":"h","extra":[1,{"a":null}]})", kExecHC},
      {"exec", R"({"host":"h","command":"c","sudo":null})",
       "invalid type: null, expected a boolean"},
      {"exec", R"({"host":"h"})", "missing field `command`"},
      {"exec", R"("ls")", R"(invalid type: string "ls", expected struct ExecParams)"},
      {"exec", R"(["h"])", "invalid length 1, expected struct ExecParams with 12 elements"},
      {"exec", R"([])", "invalid length 0, expected struct ExecParams with 12 elements"},
      {"exec", R"(["h","c",null,false,null,[],[],null,null,false,null,null,0])",
       "invalid length 13, expected fewer elements in array"},
      {"exec", R"({"Host":"h","command":"c"})", "missing field `host`"},
      {"exec_start", R"(["op",{}])",
       "invalid type: sequence, expected struct variant Request::ExecStart"},
      {"exec_start", R"({"params":["h","c"]})", "missing field `id`"},
      {"exec_start", R"({"id":"op"})", "missing field `params`"},
      {"exec_start", R"({"id":"op","params":["h","c"]})", exec_start},
      {"exec_start", R"({"id":"op","params":null})",
       "invalid type: null, expected struct ExecParams"},
      {"operation_wait", R"({"id":"o"})", "missing field `timeout_ms`"},
      {"operation_wait", R"({"id":"o","timeout_ms":30000})", R"({"id":"o","timeout_ms":30000})"},
      {"operation_wait", R"({"id":"o","timeout_ms":5.0})",
       "invalid type: floating point `5.0`, expected u64"},
      {"operation_wait", R"({"id":"o","timeout_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      // Value errors are met during the walk, before any missing key.
      {"operation_wait", R"({"timeout_ms":"x"})", R"(invalid type: string "x", expected u64)"},
      {"operation_read", "{}", "missing field `id`"},
      {"operation_read", R"({"id":"o"})", "missing field `stream`"},
      {"operation_read", R"({"id":"o","stream":"stdout","offset":0})", "missing field `limit`"},
      {"operation_read", R"({"id":"o","stream":"stdout","offset":0,"limit":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"operation_read", R"({"id":"o","stream":"stdout","offset":-1,"limit":1})",
       "invalid value: integer `-1`, expected u64"},
      {"operation_read", R"({"id":"o","stream":"stdout","offset":0,"limit":1,"x":true})",
       R"({"id":"o","host":null,"stream":"stdout","offset":0,"limit":1})"},
      {"operation_cancel", R"({"id":""})", R"({"id":""})"},
  });
}

// Sessions add records inside the params: responder rules in a list and a wait specification. Both
// accept an object or an array, with the same defaults behind either form, while session_screen
// refuses an array for its params as a whole.
TEST(RequestFromValue, Sessions) {
  // Expected for three inputs that mean the same: `wait` left out, and `wait` given as an empty
  // array, both end as `{}`. Null isn't a further spelling of this, as the record itself can't be
  // null.
  const std::string_view send_plain =
      R"({"id":"s","text":null,"keys":null,"enter":false,"wait_ms":0,"timeout_ms":5,)"
      R"("if_prompt":null,"paste":false,"wait":{}})";
  // OpenParams has 11 elements but nine members are written in these rows, so two fields at their
  // defaults stay out of the text; `persist` is known to the decoder all the same, since null for
  // it is refused. A responder needs only its first two elements, and `enter` becomes true when
  // left out. Inside `wait`, null counts as absent for `stable_ms` but is an error for `run_end`,
  // a boolean. For `cols`, 65535 is the largest value taken and 70000 is out of range.
  expect_cases({
      {"session_open", R"(["h"])",
       R"({"host":"h","name":null,"cols":null,"rows":null,"responders":[],"encoding":null,)"
       R"("term":null,"no_autofill":false,"busy_patterns":[]})"},
      {"session_open", "[]", "invalid length 0, expected struct OpenParams with 11 elements"},
      {"session_open", R"(["h",null,null,null,[],null,null,false,[],false,null,1])",
       "invalid length 12, expected fewer elements in array"},
      {"session_open", R"("h")", R"(invalid type: string "h", expected struct OpenParams)"},
      {"session_open", R"({"host":"h","cols":70000})",
       "invalid value: integer `70000`, expected u16"},
      {"session_open", R"({"host":"h","cols":65535,"rows":null,"respond":["x"]})",
       R"({"host":"h","name":null,"cols":65535,"rows":null,"responders":[],"encoding":null,)"
       R"("term":null,"no_autofill":false,"busy_patterns":[]})"},
      {"session_open", R"({"host":"h","persist":null})", "invalid type: null, expected a boolean"},
      {"session_open", R"({"host":"h","busy_patterns":null})",
       "invalid type: null, expected a sequence"},
      {"session_open", R"({"host":"h","busy_patterns":[1]})",
       "invalid type: integer `1`, expected a string"},
      {"session_open", R"({"host":"h","responders":[["p","r"],{"reply":"s","pattern":"q"}]})",
       R"({"host":"h","name":null,"cols":null,"rows":null,"responders":[{"pattern":"p",)"
       R"("reply":"r","enter":true},{"pattern":"q","reply":"s","enter":true}],"encoding":null,)"
       R"("term":null,"no_autofill":false,"busy_patterns":[]})"},
      {"session_open", R"({"host":"h","responders":[{"pattern":"p"}]})", "missing field `reply`"},
      {"session_open", R"({"host":"h","responders":[["p"]]})",
       "invalid length 1, expected struct ResponderRule with 3 elements"},
      {"session_open", R"({"host":"h","responders":[["p","r",true,1]]})",
       "invalid length 4, expected fewer elements in array"},
      {"session_open", R"({"host":"h","responders":{}})", "invalid type: map, expected a sequence"},
      {"session_open", R"({"host":"h","responders":["p"]})",
       R"(invalid type: string "p", expected struct ResponderRule)"},
      {"session_run", R"({"id":"s","command":"ls"})", "missing field `timeout_ms`"},
      {"session_run", "{}", "missing field `id`"},
      {"session_send", R"({"id":"s","wait_ms":0,"timeout_ms":5})", send_plain},
      {"session_send", R"({"id":"s","wait_ms":0,"timeout_ms":5,"wait":[]})", send_plain},
      {"session_send", R"({"id":"s","wait_ms":0,"timeout_ms":5,"wait":null})",
       "invalid type: null, expected struct WaitSpec"},
      {"session_send", R"({"id":"s","wait_ms":0,"timeout_ms":5,"wait":["u"]})",
       R"({"id":"s","text":null,"keys":null,"enter":false,"wait_ms":0,"timeout_ms":5,)"
       R"("if_prompt":null,"paste":false,"wait":{"until":"u"}})"},
      {"session_send", R"({"id":"s","wait_ms":0,"timeout_ms":5,"wait":[null,null,null,false,1]})",
       "invalid length 5, expected fewer elements in array"},
      {"session_read", R"({"id":"s","wait_ms":1,"timeout_ms":2,"wait":{"stable_ms":null}})",
       R"({"id":"s","wait_ms":1,"timeout_ms":2,"wait":{}})"},
      {"session_read", R"({"id":"s","wait_ms":1,"timeout_ms":2,"wait":{"run_end":null}})",
       "invalid type: null, expected a boolean"},
      {"session_resize", R"({"id":"s","cols":0,"rows":1})", R"({"id":"s","cols":0,"rows":1})"},
      {"session_resize", R"({"id":"s","cols":0,"rows":-1})",
       "invalid value: integer `-1`, expected u16"},
      {"session_resize", R"({"id":"s","cols":null,"rows":1})", "invalid type: null, expected u16"},
      {"session_screen", R"(["s"])",
       "invalid type: sequence, expected struct variant Request::SessionScreen"},
      {"session_list", "null", R"({"method":"session_list"})"},
      {"session_list", "{}", "invalid type: map, expected unit variant Request::SessionList"},
  });
}

// An env list holds pairs, each an array of exactly two strings. One element and three elements
// fail with different messages, because a short pair is noticed at the missing element and a long
// one when elements are left over.
TEST(RequestFromValue, Jobs) {
  // All seven fields of a job start as they are written, with five of them at their defaults. The
  // row that gives `"name":null` has to end the same as the array that leaves it out.
  constexpr std::string_view job_hc =
      R"({"host":"h","command":"c","name":null,"cwd":null,"sudo":false,"env":[],"env_secrets":[]})";
  // Required fields are checked in order, so `{}` for job_logs names `id` and `{"id":"j"}` names
  // `max_bytes`. job_list and job_prune require nothing, which is why `{}` decodes for job_list
  // and job_prune fills in 0 for `older_than_secs`.
  expect_cases({
      {"job_start", R"(["h","c"])", job_hc},
      {"job_start", R"({"host":"h","command":"c","name":null})", job_hc},
      {"job_start", R"(["h"])", "invalid length 1, expected struct JobStartParams with 7 elements"},
      {"job_start", R"(["h","c",null,null,false,[],[],[]])",
       "invalid length 8, expected fewer elements in array"},
      {"job_start", R"("h")", R"(invalid type: string "h", expected struct JobStartParams)"},
      {"job_start", R"({"host":"h","command":"c","sudo":null})",
       "invalid type: null, expected a boolean"},
      {"job_start", R"({"host":"h","command":"c","env":{"A":"1"}})",
       "invalid type: map, expected a sequence"},
      {"job_start", R"({"host":"h","command":"c","env":[["A","1","2"]]})",
       "invalid length 3, expected fewer elements in array"},
      {"job_start", R"({"host":"h","command":"c","env":[["A"]]})",
       "invalid length 1, expected a tuple of size 2"},
      {"job_status", R"(["j"])",
       "invalid type: sequence, expected struct variant Request::JobStatus"},
      {"job_logs", R"({"id":"j"})", "missing field `max_bytes`"},
      {"job_logs", "{}", "missing field `id`"},
      {"job_logs", R"({"id":"j","offset":null,"tail":null,"max_bytes":7})",
       R"({"id":"j","offset":null,"tail":null,"max_bytes":7})"},
      {"job_wait", R"({"id":"j","timeout_ms":1})", "missing field `tail`"},
      {"job_kill", R"({"id":"j"})", "missing field `signal`"},
      {"job_list", "{}", R"({"host":null,"all":false})"},
      {"job_prune", R"({"host":"h"})", R"({"host":"h","older_than_secs":0})"},
  });
}

// An empty string is a value like any other: `"content_b64":""` satisfies a required field, and
// `"old":""` moves the error on to `new`.
TEST(RequestFromValue, Files) {
  // `mode` is text, so the number 600 is refused for its type and not converted. For the booleans,
  // leaving the key out gives false while null is an error, as with `backup`. The optional numbers
  // of file_read take null.
  expect_cases({
      {"file_write", R"({"host":"h","path":"p","content_b64":""})",
       R"({"host":"h","path":"p","content_b64":"","mode":null,"backup":false,"mkdirs":false,)"
       R"("sudo":false,"expect_sha256":null,"secrets":false})"},
      {"file_write", R"({"host":"h","path":"p"})", "missing field `content_b64`"},
      {"file_write", R"({"host":"h"})", "missing field `path`"},
      {"file_write", R"({"host":"h","path":"p","content_b64":"","mode":600})",
       "invalid type: integer `600`, expected a string"},
      {"file_write", R"({"host":"h","path":"p","content_b64":"","backup":null})",
       "invalid type: null, expected a boolean"},
      {"file_edit", R"({"host":"h","path":"p","old":""})", "missing field `new`"},
      {"file_read", R"({"host":"h","path":"p","offset":null,"limit":null})",
       R"({"host":"h","path":"p","offset":null,"limit":null,"sudo":false,"encoding":null})"},
      {"file_read", R"({"host":"h","path":"p","limit":-5})",
       "invalid value: integer `-5`, expected usize"},
      {"file_ls", R"({"host":"h"})", "missing field `path`"},
      {"file_stat", R"(["h","p"])",
       "invalid type: sequence, expected struct variant Request::FileStat"},
  });
}

// Endpoints and options are records with array forms of their own, though the copy params as a
// whole must be an object.
TEST(RequestFromValue, Copy) {
  // The writer leaves out an endpoint's absent host and options at their defaults.
  constexpr std::string_view one =
      R"({"srcs":[{"path":"/a"}],"dst":{"host":"h","path":"/b"},"sudo":false,"mode":null,"opts":{}})";
  // An endpoint's host comes first and may be absent, its path second and required. So `["/a"]`
  // puts "/a" in the host and lacks the path, index 1, and `[]` gives the same "invalid length 1",
  // not 0, because the missing host is no error. Options follow the order checksum, exclude,
  // delete, so `[false,["*.o"],true]` sets the last two. The unknown keys `recursive` and `user`
  // are dropped, whatever their type.
  expect_cases({
      {"copy", R"({"srcs":[{"path":"/a"}],"dst":{"host":"h","path":"/b"}})", one},
      {"copy", R"({"srcs":[[null,"/a"]],"dst":["h","/b"],"recursive":true})", one},
      {"copy", R"({"srcs":[["/a"]],"dst":["h","/b"]})",
       "invalid length 1, expected struct Endpoint with 2 elements"},
      {"copy", R"({"srcs":[[]],"dst":["h","/b"]})",
       "invalid length 1, expected struct Endpoint with 2 elements"},
      {"copy", R"({"srcs":[["h","/a","x"]],"dst":["h","/b"]})",
       "invalid length 3, expected fewer elements in array"},
      {"copy", R"({"srcs":null,"dst":["h","/b"]})", "invalid type: null, expected a sequence"},
      {"copy", "{}", "missing field `srcs`"},
      {"copy", R"({"srcs":[],"dst":{"path":"/b","user":5},"opts":[true]})",
       R"({"srcs":[],"dst":{"path":"/b"},"sudo":false,"mode":null,"opts":{"checksum":true}})"},
      {"copy", R"({"srcs":[],"dst":{"path":"/b"},"opts":[false,["*.o"],true]})",
       R"({"srcs":[],"dst":{"path":"/b"},"sudo":false,"mode":null,"opts":)"
       R"({"exclude":["*.o"],"delete":true}})"},
      {"copy", R"({"srcs":[],"dst":{"path":"/b"},"opts":null})",
       "invalid type: null, expected struct CopyOptions"},
      {"copy",
       R"({"srcs":[],"dst":{"path":"/b"},"opts":[false,[],false,false,false,false,false,false]})",
       "invalid length 8, expected fewer elements in array"},
      {"copy", R"({"srcs":[],"dst":{"path":"/b"},"opts":{"exclude":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {"copy", R"({"srcs":[],"dst":{"path":"/b"},"sudo":null})",
       "invalid type: null, expected a boolean"},
      {"copy", R"([[],["h","/b"]])",
       "invalid type: sequence, expected struct variant Request::Copy"},
  });
}

// Here the rows test the decoder alone: forward_add is accepted with none of `local`, `remote` and
// `dynamic`, and also with two of them, so a rule on how they combine doesn't belong to decoding.
TEST(RequestFromValue, ProbesLogsForwards) {
  // perf with `"duration_ms":"1"` reports the string although `interval_ms` and `series` are
  // missing too, since values are decoded before missing keys are looked for. The key `duration`
  // with an object under it is skipped and isn't taken for `duration_ms`. For `only`, a missing
  // key gives an empty list, but null is refused.
  expect_cases({
      {"status", R"({"host":"h"})", "missing field `top`"},
      {"status", R"({"host":"h","top":5})", R"({"host":"h","only":[],"top":5,"sudo":false})"},
      {"status", R"({"host":"h","only":null,"top":5})", "invalid type: null, expected a sequence"},
      {"status", R"({"host":"h","only":[1],"top":5})",
       "invalid type: integer `1`, expected a string"},
      {"status", R"({"host":"h","top":-1})", "invalid value: integer `-1`, expected usize"},
      {"status", R"({"host":"h","top":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {"status", R"(["h",5])", "invalid type: sequence, expected struct variant Request::Status"},
      {"perf", R"({"host":"h","duration_ms":1,"interval_ms":1})", "missing field `series`"},
      {"perf", R"({"host":"h"})", "missing field `duration_ms`"},
      {"perf", R"({"host":"h","duration_ms":1,"interval_ms":1,"series":null})",
       "invalid type: null, expected a boolean"},
      {"perf", R"({"host":"h","duration_ms":"1"})", R"(invalid type: string "1", expected u64)"},
      {"perf", R"({"host":"h","duration":{"x":[]},"duration_ms":1,"interval_ms":0,"series":true})",
       R"({"host":"h","duration_ms":1,"interval_ms":0,"series":true})"},
      {"diag", R"({"host":"h"})", R"({"host":"h","sudo":false})"},
      {"logs", R"({"host":"h","tail":3,"unit":null})",
       R"({"host":"h","unit":null,"file":null,"since":null,"grep":null,"priority":null,)"
       R"("tail":3,"sudo":false})"},
      {"logs", R"({"host":"h"})", "missing field `tail`"},
      {"logs", R"({"host":"h","tail":3,"grep":5})", "invalid type: integer `5`, expected a string"},
      {"forward_add", R"({"host":"h"})",
       R"({"host":"h","local":null,"remote":null,"dynamic":null})"},
      {"forward_add", R"({"host":"h","local":"1:a:2","dynamic":"3"})",
       R"({"host":"h","local":"1:a:2","remote":null,"dynamic":"3"})"},
      {"forward_stop", "{}", "missing field `id`"},
      {"forward_stop", R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {"forward_list", "null", R"({"method":"forward_list"})"},
  });
}

}  // namespace
}  // namespace vorn
