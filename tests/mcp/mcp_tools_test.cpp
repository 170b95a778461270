// The MCP server's pure parts: the catalogue against its fixture, the checks
// and mapping of tool arguments onto requests, and the answers of a call.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/request_codec.hpp"
#include "core/json/parse.hpp"
#include "core/json/writer.hpp"
#include "core/random_id.hpp"
#include "mcp/mcp_answers.hpp"
#include "mcp/mcp_catalogue.hpp"
#include "mcp/mcp_tools.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The request a call becomes, as the client writes it, "hosts" for
// vorn_hosts, or the error's message.
std::string plan(std::string_view tool, std::string_view args) {
  auto call = mcp_plan_call(tool, parse(args));
  if (!call) {
    EXPECT_EQ(call.error().code, ErrorCode::kUsage);
    return call.error().message;
  }
  if (std::holds_alternative<McpHostsCall>(*call)) return "hosts";
  std::string out;
  serialize_json(std::get<Request>(*call), out);
  return out;
}

TEST(McpCatalogue, MatchesTheFixtureByteForByte) {
  json::Object result;
  result.insert("tools", mcp_tool_definitions());
  const std::string text = json::to_compact(json::Value(std::move(result))) + "\n";
  EXPECT_EQ(text, test::read_file(std::filesystem::path(VORN_MCP_FIXTURES) / "tools_list.json"));
  EXPECT_EQ(mcp_tool_definitions(), mcp_tool_definitions());
}

struct Case {
  std::string_view tool;
  std::string_view args;
  std::string_view expected;
};

TEST(McpTools, ChecksAndMapping) {
  const Case cases[] = {
      // vorn_hosts takes exactly an empty object.
      {"vorn_hosts", "{}", "hosts"},
      {"vorn_hosts", "null", "vorn_hosts takes no arguments"},
      {"vorn_hosts", R"({"x":1})", "vorn_hosts takes no arguments"},
      {"vorn_hosts", "[]", "vorn_hosts takes no arguments"},
      // The object check comes before the tool lookup.
      {"vorn_file", "null", "arguments must be an object"},
      {"no_such_tool", "null", "arguments must be an object"},
      {"no_such_tool", "{}", "unknown tool"},
      {"Vorn_file", "{}", "unknown tool"},
      // Every name before any value.
      {"vorn_file", R"({"sudo":"yes","bogus":1})", "unknown argument 'bogus'"},
      {"vorn_file", R"({"action":"write","backup":true})", "unknown argument 'backup'"},
      {"vorn_file", R"({"content_b64":""})", "unknown argument 'content_b64'"},
      // Types and bounds from the schema.
      {"vorn_session", R"({"action":"read","id":"s","timeout_ms":90000})",
       R"({"method":"session_read","params":{"id":"s","wait_ms":300,"timeout_ms":90000,"wait":{}}})"},
      {"vorn_session", R"({"action":"read","id":"s","timeout_ms":90001})",
       "'timeout_ms' is outside its supported range"},
      {"vorn_session", R"({"action":"read","id":"s","timeout_ms":1000.0})",
       "invalid type for 'timeout_ms'"},
      {"vorn_session", R"({"action":"read","id":"s","timeout_ms":1e3})",
       "invalid type for 'timeout_ms'"},
      {"vorn_session", R"({"action":"read","id":"s","timeout_ms":-5})",
       "invalid type for 'timeout_ms'"},
      {"vorn_session", R"({"action":"read","id":"s","timeout_ms":"1000"})",
       "invalid type for 'timeout_ms'"},
      {"vorn_session", R"({"action":"open","host":"h","persist":null})",
       "invalid type for 'persist'"},
      {"vorn_exec", R"({"host":"h","command":"c","timeout_ms":0})",
       "'timeout_ms' is outside its supported range"},
      {"vorn_exec", R"({"host":"h","command":"c","parallel":0})",
       "'parallel' is outside its supported range"},
      {"vorn_exec", R"({"host":"h","command":"c","env":"A=1"})", "invalid type for 'env'"},
      {"vorn_operation", R"({"action":"wait","id":"o","timeout_ms":0})",
       R"({"method":"operation_wait","params":{"id":"o","timeout_ms":0}})"},
      {"vorn_operation", R"({"action":"wait","id":"o"})",
       R"({"method":"operation_wait","params":{"id":"o","timeout_ms":1000}})"},
      {"vorn_operation", R"({"action":"read","id":"o","limit":3})",
       "'limit' is outside its supported range"},
      {"vorn_operation", R"({"action":"read","id":"o","limit":1048577})",
       "'limit' is outside its supported range"},
      {"vorn_operation", R"({"action":"read","id":"o","limit":4})",
       R"({"method":"operation_read","params":{"id":"o","host":null,"stream":"stdout","offset":0,"limit":4}})"},
      {"vorn_operation", R"({"action":"read","id":"o","limit":1048576,"stream":"stderr"})",
       R"({"method":"operation_read","params":{"id":"o","host":null,"stream":"stderr","offset":0,"limit":1048576}})"},
      // Defaults fill only what is absent; host null is refused like any null.
      {"vorn_operation", R"({"action":"read","id":"o"})",
       R"({"method":"operation_read","params":{"id":"o","host":null,"stream":"stdout","offset":0,"limit":16000}})"},
      {"vorn_operation", R"({"action":"read","id":"o","host":null})", "invalid type for 'host'"},
      {"vorn_operation", R"({"action":"read","id":"o","host":"web1","stream":"both"})",
       R"({"method":"operation_read","params":{"id":"o","host":"web1","stream":"both","offset":0,"limit":16000}})"},
      // The action.
      {"vorn_operation", "{}", "missing string 'action'"},
      {"vorn_operation", R"({"action":5})", "missing string 'action'"},
      {"vorn_operation", R"({"action":true})", "missing string 'action'"},
      {"vorn_file", R"({"action":"list"})", "unsupported action"},
      {"vorn_session", R"({"action":"Open"})", "unsupported action"},
      {"vorn_operation", R"({"action":"list","id":"o"})", "'id' does not apply to action 'list'"},
      {"vorn_session", R"({"action":"read","id":"s","text":"x"})",
       "'text' does not apply to action 'read'"},
      {"vorn_session", R"({"action":"open","host":"h","command":"x"})",
       "'command' does not apply to action 'open'"},
      {"vorn_operation", R"({"action":"list"})", R"({"method":"operation_list"})"},
      {"vorn_session", R"({"action":"list"})", R"({"method":"session_list"})"},
      {"vorn_operation", R"({"action":"status","id":"o"})",
       R"({"method":"operation_status","params":{"id":"o"}})"},
      {"vorn_operation", R"({"action":"cancel","id":"o"})",
       R"({"method":"operation_cancel","params":{"id":"o"}})"},
      // Sessions.
      {"vorn_session", R"({"action":"open","host":"h","name":"build","persist":true})",
       R"({"method":"session_open","params":{"host":"h","name":"build","cols":null,"rows":null,)"
       R"("responders":[],"encoding":null,"term":null,"no_autofill":false,"busy_patterns":[],"persist":true}})"},
      {"vorn_session", R"({"action":"run","id":"s","command":"make"})",
       R"({"method":"session_run","params":{"id":"s","command":"make","timeout_ms":10000}})"},
      {"vorn_session", R"({"action":"send","id":"s","text":"y","enter":true,"agent":"a"})",
       R"({"method":"session_send","params":{"id":"s","text":"y","keys":null,"enter":true,)"
       R"("wait_ms":300,"timeout_ms":10000,"if_prompt":null,"paste":false,"wait":{},"agent":"a"}})"},
      {"vorn_session", R"({"action":"read","id":"s"})",
       R"({"method":"session_read","params":{"id":"s","wait_ms":300,"timeout_ms":10000,"wait":{}}})"},
      {"vorn_session", R"({"action":"screen","id":"s"})",
       R"({"method":"session_screen","params":{"id":"s"}})"},
      {"vorn_session", R"({"action":"close"})",
       "invalid vorn_session arguments: missing field `id`"},
      // Files: content travels as base64 and a backup is always kept.
      {"vorn_file", R"({"action":"write","host":"h","path":"/p"})", "write requires content"},
      {"vorn_file", R"({"action":"write","host":"h","path":"/p","content":""})",
       R"({"method":"file_write","params":{"host":"h","path":"/p","content_b64":"","mode":null,)"
       R"("backup":true,"mkdirs":false,"sudo":false,"expect_sha256":null,"secrets":false}})"},
      {"vorn_file",
       R"({"action":"write","host":"h","path":"/p","content":"caf\u00e9\n","mkdirs":true,"expect_sha256":"ab"})",
       R"({"method":"file_write","params":{"host":"h","path":"/p","content_b64":"Y2Fmw6kK","mode":null,)"
       R"("backup":true,"mkdirs":true,"sudo":false,"expect_sha256":"ab","secrets":false}})"},
      {"vorn_file", R"({"action":"edit","host":"h","path":"/p","old":"a","new":"b"})",
       R"({"method":"file_edit","params":{"host":"h","path":"/p","old":"a","new":"b",)"
       R"("replace_all":false,"backup":true,"sudo":false,"secrets":false}})"},
      {"vorn_file", R"({"action":"read","host":"h","path":"/p"})",
       R"({"method":"file_read","params":{"host":"h","path":"/p","offset":1,"limit":200,)"
       R"("sudo":false,"encoding":null}})"},
      {"vorn_file", R"({"action":"read","host":"h","path":"/p","offset":0})",
       "'offset' is outside its supported range"},
      {"vorn_file", R"({"action":"ls","host":"h","path":"/p"})",
       R"({"method":"file_ls","params":{"host":"h","path":"/p"}})"},
      {"vorn_file", R"({"action":"stat","path":"/p"})",
       "invalid vorn_file arguments: missing field `host`"},
      {"vorn_file", R"({"action":"stat","host":"h","path":"/p","old":"x"})",
       "'old' does not apply to action 'stat'"},
      // vorn_exec: the decoder's message alone.
      {"vorn_exec", R"({"host":"h"})", "missing field `command`"},
      {"vorn_exec", R"({"host":"h","command":"c","env":[["A"]]})",
       "invalid length 1, expected a tuple of size 2"},
      {"vorn_exec", R"({"id":"op1","host":"h","command":"c","sudo":true,"env":[["A","1"]]})",
       R"({"method":"exec_start","params":{"id":"op1","params":{"host":"h","command":"c",)"
       R"("timeout_ms":null,"sudo":true,"cwd":null,"env":[["A","1"]],"env_secrets":[],)"
       R"("stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan(c.tool, c.args), c.expected) << c.tool << " " << c.args;
  }
}

// A refusal of a name, or of a missing one, says what the call may use; a value
// out of its type or range, and the decoder's other complaints, need no list.
TEST(McpTools, RefusalsNameWhatTheCallMayUse) {
  struct Hinted {
    std::string_view tool;
    std::string_view args;
    std::string_view message;
    std::string_view hint;  // empty: none
  };
  const Hinted cases[] = {
      {"vorn_nope", "{}", "unknown tool",
       "the tools are vorn_hosts, vorn_exec, vorn_operation, vorn_session, vorn_file"},
      {"vorn_file", R"({"bogus":1})", "unknown argument 'bogus'",
       "vorn_file takes action, host, path, sudo, offset, limit, content, old, new, "
       "expect_sha256, mkdirs, replace_all; required: action, host, path"},
      {"vorn_exec", R"({"host":"h"})", "missing field `command`",
       "vorn_exec takes id, host, command, cwd, sudo, timeout_ms, env, env_secrets, stdin_b64, "
       "max_output, pty, encoding, parallel; required: host, command"},
      {"vorn_operation", "{}", "missing string 'action'",
       "action is one of status, wait, read, cancel, list"},
      {"vorn_session", R"({"action":"Open"})", "unsupported action",
       "action is one of open, run, send, read, screen, list, close"},
      {"vorn_session", R"({"action":"close"})",
       "invalid vorn_session arguments: missing field `id`", "action 'close' takes id"},
      {"vorn_file", R"({"action":"stat","path":"/p"})",
       "invalid vorn_file arguments: missing field `host`", "action 'stat' takes host, path"},
      {"vorn_file", R"({"action":"write","host":"h","path":"/p"})", "write requires content",
       "action 'write' takes host, path, sudo, content, mkdirs, expect_sha256"},
      {"vorn_operation", R"({"action":"list","id":"o"})", "'id' does not apply to action 'list'",
       "action 'list' takes no other argument"},
      {"vorn_session", R"({"action":"read","id":"s","text":"x"})",
       "'text' does not apply to action 'read'", "action 'read' takes id, timeout_ms, agent"},
      {"vorn_hosts", R"({"x":1})", "vorn_hosts takes no arguments", ""},
      {"vorn_file", "[]", "arguments must be an object", ""},
      {"vorn_session", R"({"action":"read","id":"s","timeout_ms":90001})",
       "'timeout_ms' is outside its supported range", ""},
      {"vorn_session", R"({"action":"read","id":"s","timeout_ms":"1"})",
       "invalid type for 'timeout_ms'", ""},
      {"vorn_exec", R"({"host":"h","command":"c","env":[["A"]]})",
       "invalid length 1, expected a tuple of size 2", ""},
  };
  for (const Hinted& c : cases) {
    auto call = mcp_plan_call(c.tool, parse(c.args));
    ASSERT_FALSE(call) << c.tool << " " << c.args;
    EXPECT_EQ(call.error().message, c.message) << c.args;
    EXPECT_EQ(call.error().hint.value_or(""), c.hint) << c.tool << " " << c.args;
    EXPECT_EQ(call.error().hint.has_value(), !c.hint.empty()) << c.tool << " " << c.args;
  }
}

TEST(McpTools, ExecWithoutIdGetsAFreshId) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto call = mcp_plan_call("vorn_exec", parse(R"({"host":"h","command":"c"})"));
    ASSERT_TRUE(call);
    const auto& start = std::get<req::ExecStart>(std::get<Request>(*call).params);
    EXPECT_EQ(start.id.size(), 16u);
    EXPECT_EQ(start.id.find_first_not_of(kIdAlphabet), std::string::npos) << start.id;
    EXPECT_EQ(start.params.host, "h");
    ids.insert(start.id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(McpTools, HostsFromTheInventoryWithoutSecrets) {
  test::TempDir dir;
  auto none = mcp_list_hosts((dir / "hosts.toml").string());
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_compact(*none), R"({"hosts":[]})");
  test::write_file(
      dir / "hosts.toml",
      "[[hosts]]\nalias = \"web1\"\nhost = \"10.0.0.5\"\nport = 22\nuser = \"deploy\"\n");
  auto one = mcp_list_hosts((dir / "hosts.toml").string());
  ASSERT_TRUE(one) << one.error().message;
  const std::string text = json::to_compact(*one);
  EXPECT_TRUE(text.starts_with(R"({"hosts":[{"alias":"web1",)")) << text;
  test::write_file(dir / "hosts.toml", "[[hosts]\n");
  auto broken = mcp_list_hosts((dir / "hosts.toml").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::kIo);
  EXPECT_TRUE(broken.error().message.starts_with((dir / "hosts.toml").string() + ": "))
      << broken.error().message;
}

TEST(McpAnswers, FailureTest) {
  struct F {
    std::string_view value;
    bool failed;
  };
  const F cases[] = {
      {R"({"exit_code":0,"timed_out":false,"cancelled":false,"error":null,"stdout":{"text":""}})",
       false},
      {R"({"exit_code":2})", true},
      {R"({"exit_code":-1})", true},
      {R"({"exit_code":1.0})", false},
      {R"({"exit_code":9223372036854775808})", false},
      {R"({"exit_code":9223372036854775807})", true},
      {R"({"timed_out":"true"})", false},
      {R"({"timed_out":true})", true},
      {R"({"cancelled":true})", true},
      {R"({"error":{"code":"AUTH"}})", true},
      {R"({"execution_state":"unknown"})", true},
      {R"({"execution_state":"known"})", false},
      {R"({"state":"failed"})", true},
      {R"({"state":"cancelled"})", true},
      {R"({"state":"unknown"})", true},
      {R"({"state":"completed","result":[]})", false},
      {R"({"stdout":{"truncated":true,"capture_error":"disk full"}})", true},
      {R"({"stderr":{"truncated":true,"capture_error":"disk full"}})", true},
      {R"({"stderr":{"truncated":true,"capture_error":null}})", false},
      // The preview is whole: only the file failed, nothing is lost.
      {R"({"exit_code":0,"stdout":{"truncated":false,"capture_error":"disk full"}})", false},
      {R"([{"exit_code":1}])", false},
      {"null", false},
  };
  for (const F& c : cases) {
    EXPECT_EQ(mcp_value_failed(parse(c.value)), c.failed) << c.value;
  }
}

TEST(McpAnswers, CallAnswers) {
  auto answer = [](std::string_view id, Result<json::Value> outcome) {
    return json::to_compact(mcp_call_answer(parse(id), outcome));
  };
  EXPECT_EQ(
      answer("7", Result<json::Value>(parse("[1]"))),
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"value\":[1]}"}],)"
      R"("structuredContent":{"value":[1]},"isError":false}})");
  // A record whose result list holds a timed-out run is a failure; running with none is not.
  EXPECT_EQ(
      answer(R"("a")",
             Result<json::Value>(
                 parse(R"({"state":"completed","result":[{"exit_code":0},{"timed_out":true}]})"))),
      R"({"jsonrpc":"2.0","id":"a","result":{"content":[{"type":"text","text":)"
      R"("{\"state\":\"completed\",\"result\":[{\"exit_code\":0},{\"timed_out\":true}]}"}],)"
      R"("structuredContent":{"state":"completed","result":[{"exit_code":0},{"timed_out":true}]},)"
      R"("isError":true}})");
  EXPECT_EQ(answer("-7", Result<json::Value>(parse(R"({"state":"running","result":[]})"))),
            R"({"jsonrpc":"2.0","id":-7,"result":{"content":[{"type":"text","text":)"
            R"("{\"state\":\"running\",\"result\":[]}"}],"structuredContent":{"state":"running",)"
            R"("result":[]},"isError":false}})");
  EXPECT_EQ(
      answer("1", Result<json::Value>(Error(ErrorCode::kNotFound, "no host", "add it"))),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)"
      R"("{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"no host\",\"hint\":\"add it\"}}"}],)"
      R"("structuredContent":{"error":{"code":"NOT_FOUND","message":"no host","hint":"add it"}},)"
      R"("isError":true}})");
}

}  // namespace
}  // namespace vorn
