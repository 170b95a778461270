// `vorn mcp` as an MCP client runs it: the built program as a child on pipes,
// a fresh home, its autostarted daemon and a real OpenSSH server on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/parse.hpp"
#include "core/json/writer.hpp"
#include "harness/mcp_process.hpp"
#include "harness/test_sshd.hpp"
#include "support/endless_sleep.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::McpProcess;

std::string call(int id, std::string_view tool, std::string_view arguments) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
      id, tool, arguments);
}

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";

json::Value parse(const std::string& line) {
  auto v = json::parse_value(line);
  EXPECT_TRUE(v) << line;
  return v ? std::move(*v) : json::Value();
}

// The structured content and isError of a call's answer.
struct CallResult {
  json::Value content;
  bool is_error = false;
  std::string text;
};
CallResult call_result(const std::string& line) {
  CallResult r;
  r.text = line;
  json::Value v = parse(line);
  const json::Value* result = v.find("result");
  if (result == nullptr) {
    ADD_FAILURE() << "not a call answer: " << line;
    return r;
  }
  r.content = *result->find("structuredContent");
  r.is_error = result->find("isError")->as_bool();
  // The text is the structured content, compact.
  EXPECT_EQ(result->find("content")->as_array()[0].find("text")->as_string(),
            json::to_compact(r.content));
  return r;
}

class McpE2e : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  void start_sshd() {
    std::string why;
    sshd_ = test::TestSshd::start(test::SshdOptions{}, &why);
    if (!sshd_) {
      if (test::in_ci()) FAIL() << "test sshd did not start: " << why;
      GTEST_SKIP() << "test sshd did not start: " << why;
    }
    std::ofstream cfg(dir_ / "ssh_config");
    cfg << "Host web1\n  HostName " << sshd_->address() << "\n  Port " << sshd_->port()
        << "\n  User " << test::TestSshd::login_user() << "\n  IdentityFile "
        << test::TestSshd::client_key().string() << "\n";
  }

  void TearDown() override {
    // First: a daemon refuses to stop while an operation runs such a command.
    sleeps_.end_all();
    if (sshd_) vorn("daemon stop --force");
  }

  McpProcess::Options options(std::string stdin_file = "") {
    McpProcess::Options o;
    o.exe = VORN_EXE;
    o.home = (dir_ / "home").string();
    o.ssh_config = (dir_ / "ssh_config").string();
    o.stdin_file = std::move(stdin_file);
    o.stderr_file = (dir_ / "mcp.err").string();
    // Generous: a loaded CI machine with sanitizers may be slow, and nothing here
    // measures time; this only keeps a broken server from hanging the suite.
    o.line_wait = std::chrono::minutes(3);
    o.on_problem = [](const std::string& p) { ADD_FAILURE() << p; };
    return o;
  }
  std::string err() { return test::read_file(dir_ / "mcp.err"); }

  // The command line against the same home.
  int vorn(const std::string& args) {
    const std::string cmd = "env -u VORN_JSON -u VORN_HOME -u VORN_NO_DAEMON VORN_SSH_CONFIG='" +
                            (dir_ / "ssh_config").string() + "' '" + VORN_EXE + "' --home '" +
                            (dir_ / "home").string() + "' " + args + " >/dev/null 2>&1 </dev/null";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test::TempDir dir_;
  std::unique_ptr<test::TestSshd> sshd_;
  test::EndlessSleeps sleeps_;
};

TEST_F(McpE2e, Protocol) {
  McpProcess p(options());
  // Before initialize: ping only; a notification initializes nothing.
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"),
            R"({"result":{},"jsonrpc":"2.0","id":7})");
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            R"({"error":{"code":-32002,"message":"Initialize first"},"jsonrpc":"2.0","id":1})");
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":2,"method":"nope"})"),
            R"({"error":{"code":-32002,"message":"Initialize first"},"jsonrpc":"2.0","id":2})");
  EXPECT_TRUE(p.send_line(R"({"jsonrpc":"2.0","method":"initialize"})"));
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"),
            R"({"error":{"code":-32002,"message":"Initialize first"},"jsonrpc":"2.0","id":3})");
  // The versions we speak are echoed, anything else gets the newest.
  const std::string init =
      R"({"result":{"protocolVersion":"{}","capabilities":{"tools":{}},)"
      R"("serverInfo":{"name":"vorn","version":"0.3.2"}},"jsonrpc":"2.0","id":4})";
  auto initialized = [&](std::string_view version) {
    std::string s = init;
    s.replace(s.find("{}"), 2, version);
    return s;
  };
  EXPECT_EQ(
      p.answer_to(
          R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"),
      initialized("2025-03-26"));
  EXPECT_EQ(
      p.answer_to(
          R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"),
      initialized("2025-11-25"));
  EXPECT_EQ(
      p.answer_to(
          R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":20250326}})"),
      initialized("2025-11-25"));
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":4,"method":"initialize"})"),
            initialized("2025-11-25"));
  // After it.
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":5,"method":"nope"})"),
            R"({"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0","id":5})");
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":5,"method":5})"),
            R"({"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0","id":5})");
  const std::string invalid =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})";
  for (std::string_view bad :
       {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", R"({"id":1,"method":"ping"})",
        R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})",
        R"({"jsonrpc":2,"id":1,"method":"ping"})"}) {
    EXPECT_EQ(p.answer_to(bad), invalid) << bad;
  }
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":-7,"method":"ping"})"),
            R"({"result":{},"jsonrpc":"2.0","id":-7})");
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":"","method":"ping"})"),
            R"({"result":{},"jsonrpc":"2.0","id":""})");
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})"),
            R"({"result":{},"jsonrpc":"2.0","id":18446744073709551615})");
  // Lines that are no request get no answer; the next answer is the ping's.
  for (std::string_view silent : {"[1,2]", "5", R"("x")", R"({"jsonrpc":"2.0","method":"ping"})"}) {
    EXPECT_TRUE(p.send_line(silent));
  }
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":8,"method":"ping"})"),
            R"({"result":{},"jsonrpc":"2.0","id":8})");
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  EXPECT_EQ(p.answer_to(""), parse_error);
  EXPECT_EQ(p.answer_to("  \t"), parse_error);
  EXPECT_EQ(p.answer_to("{\"jsonrpc\":"), parse_error);
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)"), parse_error);
  EXPECT_EQ(p.answer_to("{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\r"),
            R"({"result":{},"jsonrpc":"2.0","id":9})");
  // The catalogue, byte for byte.
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":10,"method":"tools/list"})") + "\n",
            R"({"result":)" +
                test::read_file(std::filesystem::path(VORN_MCP_FIXTURES) / "tools_list.json")
                    .substr(0, test::read_file(std::filesystem::path(VORN_MCP_FIXTURES) /
                                               "tools_list.json")
                                       .size() -
                                   1) +
                R"(,"jsonrpc":"2.0","id":10})" + "\n");
  // Calls that fail before any request answer as tool results.
  const std::string no_name =
      R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":)"
      R"("{\"error\":{\"code\":\"USAGE\",\"message\":\"tool name is required\"}}"}],)"
      R"("structuredContent":{"error":{"code":"USAGE","message":"tool name is required"}},)"
      R"("isError":true}})";
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":11,"method":"tools/call"})"), no_name);
  EXPECT_EQ(p.answer_to(R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":5}})"),
            no_name);
  struct Refusal {
    std::string args;
    std::string error;  // the error object's members after the code
  };
  for (const Refusal& refusal : std::vector<Refusal>{
           {call(12, "vorn_nope", "{}"),
            R"("message":"unknown tool","hint":"the tools are vorn_hosts, vorn_exec, )"
            R"(vorn_operation, vorn_session, vorn_file")"},
           {call(12, "vorn_file", "null"), R"("message":"arguments must be an object")"},
           {call(12, "vorn_operation", R"({"action":"read","id":"x","limit":3})"),
            R"("message":"'limit' is outside its supported range")"},
           {call(12, "vorn_session",
                 R"({"action":"run","id":"s","command":"ls","timeout_ms":90001})"),
            R"("message":"'timeout_ms' is outside its supported range")"},
           {call(12, "vorn_exec", R"({"host":"web1","command":"true","bogus":1})"),
            R"("message":"unknown argument 'bogus'","hint":"vorn_exec takes id, host, command, )"
            R"(cwd, sudo, timeout_ms, env, env_secrets, stdin_b64, max_output, pty, encoding, )"
            R"(parallel; required: host, command")"},
           {call(12, "vorn_session", R"({"action":"read","id":"s","text":"x"})"),
            R"("message":"'text' does not apply to action 'read'",)"
            R"("hint":"action 'read' takes id, timeout_ms, agent")"},
           {call(12, "vorn_file", R"({"action":"write","host":"web1","path":"/tmp/x"})"),
            R"("message":"write requires content","hint":"action 'write' takes host, path, )"
            R"(sudo, content, mkdirs, expect_sha256")"},
       }) {
    const CallResult r = call_result(p.answer_to(refusal.args));
    EXPECT_TRUE(r.is_error) << refusal.args;
    EXPECT_TRUE(r.text.starts_with(R"({"jsonrpc":"2.0","id":12,"result":{)")) << r.text;
    EXPECT_EQ(json::to_compact(r.content), R"({"error":{"code":"USAGE",)" + refusal.error + "}}")
        << refusal.args;
  }
  // End of input ends the server, successfully.
  p.close_stdin();
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(p.wait_exit(), 0) << err();
  EXPECT_EQ(err(), "");
}

TEST_F(McpE2e, LineLimits) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  {
    McpProcess p(options());
    // Exactly 8 MiB with the line feed is one message.
    std::string line = ping + std::string(8 * 1024 * 1024 - ping.size() - 1, ' ') + "\n";
    ASSERT_EQ(line.size(), 8388608u);
    EXPECT_TRUE(p.send(line));
    EXPECT_EQ(p.line(), R"({"result":{},"jsonrpc":"2.0","id":1})");
    // One byte more ends the server without an answer.
    line.insert(0, " ");
    p.send(line);
    EXPECT_EQ(p.line(), std::nullopt);
    EXPECT_EQ(p.wait_exit(), 64);
    EXPECT_EQ(err(), "error[USAGE]: MCP message exceeds 8 MiB or has no newline\n");
  }
  {
    // Input that ends inside a line: that message is not answered.
    McpProcess p(options());
    EXPECT_TRUE(p.send(ping + "\n" + ping));
    p.close_stdin();
    EXPECT_EQ(p.line(), R"({"result":{},"jsonrpc":"2.0","id":1})");
    EXPECT_EQ(p.line(), std::nullopt);
    EXPECT_EQ(p.wait_exit(), 64);
    EXPECT_EQ(err(), "error[USAGE]: MCP message exceeds 8 MiB or has no newline\n");
  }
}

TEST_F(McpE2e, StdinFileAndClosedStdout) {
  {
    // A regular file as standard input (epoll refuses it): read all the same.
    test::write_file(dir_ / "in.jsonl", std::string(kInitialize) + "\n" +
                                            R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
    McpProcess p(options((dir_ / "in.jsonl").string()));
    auto first = p.line();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with(R"({"result":{"protocolVersion":"2025-11-25")")) << *first;
    EXPECT_EQ(p.line(), R"({"result":{},"jsonrpc":"2.0","id":2})");
    EXPECT_EQ(p.line(), std::nullopt);
    EXPECT_EQ(p.wait_exit(), 0) << err();
  }
  {
    // Nobody reads the answers any more: the loop's write fails and ends it.
    McpProcess p(options());
    p.close_stdout();
    p.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    const int code = p.wait_exit();
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1) << "killed by a signal";
    EXPECT_TRUE(err().starts_with("error[IO]: ")) << err();
  }
}

TEST_F(McpE2e, ToolsAgainstARealHost) {
  start_sshd();
  if (!sshd_) return;
  const std::string home = (dir_ / "home").string();
  std::filesystem::create_directories(home);
  test::write_file(dir_ / "home" / "hosts.toml",
                   fmt::format("[[hosts]]\nalias = \"saved1\"\nhost = \"{}\"\nport = {}\nuser = "
                               "\"{}\"\n",
                               sshd_->address(), sshd_->port(), test::TestSshd::login_user()));
  McpProcess p(options());
  ASSERT_TRUE(p.send_line(kInitialize));
  ASSERT_TRUE(p.line());

  // vorn_hosts: from hosts.toml, no daemon started.
  CallResult hosts = call_result(p.answer_to(call(1, "vorn_hosts", "{}")));
  EXPECT_FALSE(hosts.is_error);
  EXPECT_TRUE(json::to_compact(hosts.content).starts_with(R"({"hosts":[{"alias":"saved1",)"))
      << hosts.text;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / "run" / "daemon.pid"));

  // vorn_exec starts an operation; vorn_operation waits for it and reads it.
  CallResult started = call_result(p.answer_to(
      call(2, "vorn_exec", R"({"id":"op1","host":"web1","command":"echo hi; echo warn >&2"})")));
  EXPECT_FALSE(started.is_error) << started.text;
  CallResult waited = call_result(
      p.answer_to(call(3, "vorn_operation", R"({"action":"wait","id":"op1","timeout_ms":90000})")));
  EXPECT_FALSE(waited.is_error) << waited.text;
  EXPECT_NE(waited.text.find(R"(\"exit_code\":0)"), std::string::npos) << waited.text;
  CallResult read =
      call_result(p.answer_to(call(4, "vorn_operation", R"({"action":"read","id":"op1"})")));
  EXPECT_FALSE(read.is_error) << read.text;
  EXPECT_NE(read.text.find("hi\\\\n"), std::string::npos) << read.text;
  // The same id reaches the same operation.
  CallResult again = call_result(p.answer_to(
      call(5, "vorn_exec", R"({"id":"op1","host":"web1","command":"echo hi; echo warn >&2"})")));
  EXPECT_NE(again.text.find("op1"), std::string::npos) << again.text;

  // A command that fails on the host is an error result.
  call_result(
      p.answer_to(call(6, "vorn_exec", R"({"id":"op2","host":"web1","command":"exit 2"})")));
  CallResult failed = call_result(
      p.answer_to(call(7, "vorn_operation", R"({"action":"wait","id":"op2","timeout_ms":90000})")));
  EXPECT_TRUE(failed.is_error) << failed.text;
  EXPECT_NE(failed.text.find(R"(\"exit_code\":2)"), std::string::npos) << failed.text;

  // Refusals of the engine come back as they are; nothing runs for a bad target.
  const std::string marker = (dir_ / "touched").string();
  CallResult bad_target = call_result(p.answer_to(
      call(8, "vorn_exec",
           fmt::format(R"({{"id":"op3","host":"x;touch {}","command":"true"}})", marker))));
  EXPECT_TRUE(bad_target.is_error) << bad_target.text;
  EXPECT_NE(bad_target.text.find(R"("code":"USAGE","message":"invalid host name)"),
            std::string::npos)
      << bad_target.text;
  EXPECT_FALSE(std::filesystem::exists(marker));
  CallResult bad_env = call_result(p.answer_to(
      call(10, "vorn_exec", R"({"id":"op4","host":"web1","command":"true","env":[["A B","1"]]})")));
  EXPECT_TRUE(bad_env.is_error) << bad_env.text;
  EXPECT_NE(bad_env.text.find(R"("message":"invalid environment variable name 'A B')"),
            std::string::npos)
      << bad_env.text;

  // A host nobody saved: the hint names the tool that lists the saved ones.
  CallResult unknown = call_result(
      p.answer_to(call(11, "vorn_file", R"({"action":"stat","host":"nosuchhost","path":"/etc"})")));
  EXPECT_TRUE(unknown.is_error) << unknown.text;
  EXPECT_EQ(json::to_compact(unknown.content),
            R"({"error":{"code":"NOT_FOUND","message":"unknown host alias 'nosuchhost'",)"
            R"("hint":"call vorn_hosts to see saved hosts; `vorn host add` saves one; )"
            R"(`user@host[:port]` or a ~/.ssh/config host name also works without saving )"
            R"js((key/agent auth only)"}})js");

  // The command line and vorn mcp share one daemon.
  EXPECT_EQ(vorn("op status op1"), 0);

  // 32 calls in flight: the 33rd is refused and nothing starts for it.
  call_result(p.answer_to(call(
      12, "vorn_exec",
      fmt::format(R"({{"id":"slow","host":"web1","command":"{}"}})", sleeps_.next()))));
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(p.send_line(
        call(100 + i, "vorn_operation", R"({"action":"wait","id":"slow","timeout_ms":90000})")));
  }
  EXPECT_EQ(p.answer_to(call(200, "vorn_operation", R"({"action":"status","id":"slow"})")),
            R"({"error":{"code":-32000,"message":"MCP concurrency limit reached; request was )"
            R"(not dispatched"},"jsonrpc":"2.0","id":200})");
  // Cancelled from the command line, the waits answer, 32 whole lines.
  EXPECT_EQ(vorn("op cancel slow"), 0);
  std::set<int> answered;
  for (int i = 0; i < 32; ++i) {
    auto l = p.line();
    ASSERT_TRUE(l);
    json::Value v = parse(*l);
    ASSERT_TRUE(v.find("id") != nullptr && v.find("id")->is_u64()) << *l;
    answered.insert(static_cast<int>(v.find("id")->as_u64()));
  }
  EXPECT_EQ(answered.size(), 32u);
  // Calls that ended while the loop waited for this line no longer count.
  CallResult status =
      call_result(p.answer_to(call(201, "vorn_operation", R"({"action":"status","id":"slow"})")));
  EXPECT_NE(status.text.find("slow"), std::string::npos) << status.text;

  // End of input: the calls in flight answer first, then the server ends; the
  // daemon it started holds none of its pipes, so the output ends too.
  call_result(
      p.answer_to(call(13, "vorn_exec", R"({"id":"last","host":"web1","command":"sleep 1"})")));
  ASSERT_TRUE(p.send_line(
      call(14, "vorn_operation", R"({"action":"wait","id":"last","timeout_ms":90000})")));
  p.close_stdin();
  auto last = p.line();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->find(R"({"jsonrpc":"2.0","id":14,)"), 0u) << *last;
  EXPECT_FALSE(call_result(*last).is_error) << *last;
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(p.wait_exit(), 0) << err();
}

// A client that goes away with a call in flight: the server sees the end of
// its input, the call's answer finds nobody, and the server still ends well.
TEST_F(McpE2e, VanishedClient) {
  start_sshd();
  if (!sshd_) return;
  McpProcess p(options());
  ASSERT_TRUE(p.send_line(kInitialize));
  ASSERT_TRUE(p.line());
  call_result(
      p.answer_to(call(1, "vorn_exec", R"({"id":"v1","host":"web1","command":"sleep 2"})")));
  ASSERT_TRUE(
      p.send_line(call(2, "vorn_operation", R"({"action":"wait","id":"v1","timeout_ms":90000})")));
  p.close_stdout();
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0) << err();
}

// A daemon that does not answer (stopped here): a call whose request it may have taken
// says what that request may have done and how to find out, as the command line does, so
// that an agent does not run a command twice by retrying. Before, vorn_exec gave only
// that the daemon did not answer.
TEST_F(McpE2e, ACallToADaemonThatDoesNotAnswerSaysWhatItMayHaveDone) {
  start_sshd();
  if (!sshd_) return;
  ASSERT_EQ(vorn("daemon start"), 0);
  const std::string pid_text = test::read_file(dir_ / "home" / "run" / "daemon.pid");
  const pid_t daemon = static_cast<pid_t>(std::stol(pid_text));
  ASSERT_GT(daemon, 0);
  McpProcess p(options());
  ASSERT_TRUE(p.send_line(kInitialize));
  ASSERT_TRUE(p.line());
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Case {
    std::string_view tool, arguments, done, hint;
  };
  const Case cases[] = {
      {"vorn_exec", R"({"id":"ns1","host":"web1","command":"true"})",
       "; the command may have run (operation ns1)",
       "; `vorn operation status ns1` (vorn_operation status) tells what the daemon recorded; "
       "check the command's effects before running it again"},
      {"vorn_file", R"({"action":"write","host":"web1","path":"w.txt","content":"x"})",
       "; web1:w.txt may have been written",
       "; read it back (`vorn file read web1 w.txt`) before writing it again"},
  };
  int id = 1;
  for (const Case& c : cases) {
    CallResult r = call_result(p.answer_to(call(id++, c.tool, c.arguments)));
    EXPECT_TRUE(r.is_error) << r.text;
    const json::Value* e = r.content.find("error");
    ASSERT_NE(e, nullptr) << r.text;
    EXPECT_EQ(e->find("code")->as_string(), "DAEMON") << r.text;
    EXPECT_EQ(e->find("message")->as_string(),
              fmt::format("the daemon (pid {}) does not answer: no reply came, and its process "
                          "has been stopped for 2s{}",
                          daemon, c.done))
        << r.text;
    EXPECT_EQ(e->find("hint")->as_string(),
              fmt::format("it is stopped or stuck: `vorn daemon stop --force` ends it, and the "
                          "next command starts a new one{}",
                          c.hint))
        << r.text;
  }
  ::kill(daemon, SIGCONT);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0) << err();
}

}  // namespace
}  // namespace vorn
