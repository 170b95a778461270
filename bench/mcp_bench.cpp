// One `vorn mcp` driven over raw pipes, with its daemon warm and the test sshd
// on loopback: a command started with vorn_exec and awaited with vorn_operation
// wait, against the same through the `vorn exec` process and against `ssh -S`
// on a ControlMaster; the tools/list and ping round trips; vorn_hosts over 1,000
// saved hosts (a second server on a home of its own) against one; 32 waits in
// flight at once against the same 32 one after another. Every side runs once a
// round, interleaved; ratios are the median of the per-round ratios with min and
// max, and the load average is printed before and after.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "rounds.hpp"
#include "programs.hpp"
#include "core/json/parse.hpp"
#include "harness/mcp_process.hpp"
#include "harness/test_sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::bench::Clock;
using vorn::bench::ms_per_run;
using vorn::bench::ms_per_shell_run;
using vorn::bench::ms_since;
using vorn::bench::q;
using vorn::bench::run_shell;
using vorn::test::McpProcess;

constexpr int kRounds = 15;
// Passed to Rounds::run apart from kRounds, on top of the explicit warm-up calls in main.
constexpr int kWarmup = 2;
// Applies to the short sides; the two 32-call sides run once a round, being 32 calls already.
constexpr int kRunsPerRound = 10;
constexpr int kInFlight = 32;
constexpr int kSavedHosts = 1000;

// Owns one server process and speaks line-based JSON-RPC to it. The constructor does the
// initialize exchange, so a Client that exists is ready for calls.
class Client {
 public:
  Client(const std::string& home, const std::string& err)
      : p_(options(home, err)) {
    check(p_.answer_to(
              R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"),
          "initialize");
  }

  // Sends one request and takes the answer before returning, so calls made this way never overlap;
  // for overlapping requests use request() with process().
  std::string call(const std::string& tool, const std::string& arguments) {
    return p_.answer_to(request(tool, arguments));
  }
  // Only builds the text and uses up an id; nothing is sent. `arguments` is pasted in as raw JSON,
  // so it must already be a valid object, and `tool` must need no escaping.
  std::string request(const std::string& tool, const std::string& arguments) {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
        ++id_, tool, arguments);
  }
  std::string rpc(const std::string& method) {
    return p_.answer_to(
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", ++id_, method));
  }
  McpProcess& process() { return p_; }

  /// The structured content of a call's answer; exits on anything else.
  static vorn::json::Value content(const std::string& line, const char* what) {
    auto v = vorn::json::parse_value(line);
    // Each step passes a null on, so an unparsable line, a missing result and a missing field all
    // end in the one failure branch below. An absent isError counts as a failure too.
    const vorn::json::Value* r = v ? v->find("result") : nullptr;
    const vorn::json::Value* sc = r != nullptr ? r->find("structuredContent") : nullptr;
    const vorn::json::Value* is_error = r != nullptr ? r->find("isError") : nullptr;
    if (sc == nullptr || is_error == nullptr || is_error->as_bool()) {
      std::fprintf(stderr, "%s failed: %s\n", what, line.c_str());
      std::exit(1);
    }
    // Returned by value, since the parsed document it points into ends with this function.
    return *sc;
  }
  static void check(const std::string& line, const char* what) {
    // A plain text search, so the timed tools/list and ping sides do not include parsing the JSON
    // here.
    if (line.find("\"result\"") == std::string::npos) {
      std::fprintf(stderr, "%s failed: %s\n", what, line.c_str());
      std::exit(1);
    }
  }

 private:
  // Static because it runs in the constructor's initializer list, before any member exists.
  static McpProcess::Options options(const std::string& home, const std::string& err) {
    McpProcess::Options o;
    o.exe = VORN_EXE;
    o.home = home;
    o.stderr_file = err;
    return o;
  }
  McpProcess p_;
  // 0 was used for initialize, and the counter is raised before use, so later requests are
  // numbered from 1.
  int id_ = 0;
};

}  // namespace

int main() {
  using namespace vorn::test;
  auto sshd = vorn::bench::start_test_sshd();
  if (!sshd) return 1;
  TempDir dir;
  const std::string home = (dir / "home").string();
  // The env -u options drop vorn settings of the calling shell that could change what is measured.
  // The trailing space lets callers append a subcommand directly.
  const std::string vorn_cmd =
      "env -u VORN_HOME -u VORN_JSON -u VORN_NO_DAEMON " + q(VORN_EXE) + " --home " + q(home) + " ";
  // Saves web1, the host that the command-running vorn sides use, in the first home; it has to be
  // there before the first vorn_exec.
  if (run_shell(vorn_cmd + "--no-daemon host add --no-test web1 -H " + sshd->address() + " -p " +
                std::to_string(sshd->port()) + " -u " + TestSshd::login_user() + " --key " +
                q(TestSshd::client_key().string()) + " >/dev/null") != 0) {
    std::fprintf(stderr, "host add failed\n");
    return 1;
  }
  // A second home with 1,000 saved hosts, and a third with one, for vorn_hosts.
  std::string many;
  for (int i = 0; i < kSavedHosts; ++i) {
    many += fmt::format(
        "[[hosts]]\nalias = \"host{:04}\"\nhost = \"10.{}.{}.{}\"\nport = 22\nuser = "
        "\"deploy\"\ntags = [\"web\", \"rack{}\"]\nnote = \"saved host number {}\"\n\n",
        i, i / 256 / 256 % 256, i / 256 % 256, i % 256, i % 10, i);
  }
  std::filesystem::create_directories(dir / "many");
  std::filesystem::create_directories(dir / "one");
  write_file(dir / "many" / "hosts.toml", many);
  // Searching from position 1 skips the header at 0 and finds the second one, so the text before
  // it is exactly the first host's entry.
  write_file(dir / "one" / "hosts.toml", many.substr(0, many.find("[[hosts]]", 1)));

  const vorn::bench::SshMaster master(*sshd, (dir / "cm").string());
  if (!master.up()) {
    std::fprintf(stderr, "ControlMaster did not start\n");
    return 1;
  }
  const std::string ssh = master.command("true");
  const std::string cli = vorn_cmd + "exec web1 -- true >/dev/null";

  // Three servers on separate homes, so the size of the host list is the only intended difference
  // between the two vorn_hosts sides.
  Client mcp(home, (dir / "mcp.err").string());
  Client many_hosts((dir / "many").string(), (dir / "many.err").string());
  Client one_host((dir / "one").string(), (dir / "one.err").string());
  // Checks before any timing that all 1,000 entries were read; a shorter list would make the
  // comparison meaningless.
  if (Client::content(many_hosts.call("vorn_hosts", "{}"), "vorn_hosts")
          .find("hosts")
          ->as_array()
          .size() != kSavedHosts) {
    std::fprintf(stderr, "vorn_hosts did not list %d hosts\n", kSavedHosts);
    return 1;
  }

  // Start and await: the daemon (autostarted by the first call) runs `true`.
  auto exec_and_wait = [&] {
    auto started = Client::content(mcp.call("vorn_exec", R"({"host":"web1","command":"true"})"),
                                   "vorn_exec");
    const std::string id = started.find("id")->as_string();
    auto done = Client::content(
        mcp.call("vorn_operation",
                 R"({"action":"wait","id":")" + id + R"(","timeout_ms":90000})"),
        "vorn_operation wait");
    // An answer to the wait alone is not enough: a state other than completed ends the benchmark,
    // so no failed run enters the times.
    if (done.find("state")->as_string() != "completed") {
      std::fprintf(stderr, "operation %s did not complete\n", id.c_str());
      std::exit(1);
    }
    return id;
  };
  // This operation has already completed, so the waits below measure the handling of requests, not
  // the running of a command. It also gets the daemon started ahead of the timed rounds.
  const std::string done_id = exec_and_wait();
  auto waits_in_flight = [&] {
    std::string batch;
    for (int i = 0; i < kInFlight; ++i) {
      batch += mcp.request("vorn_operation",
                           R"({"action":"wait","id":")" + done_id + R"(","timeout_ms":90000})") +
               "\n";
    }
    // All 32 requests go out in one send before any answer is read. The loop then counts 32 answer
    // lines without looking at their ids, so their order does not matter.
    mcp.process().send(batch);
    for (int i = 0; i < kInFlight; ++i) Client::check(*mcp.process().line(), "wait in flight");
  };
  // The same 32 requests on the same finished operation, but each is sent only after the previous
  // answer is in, so this side pays for 32 full round trips.
  auto waits_in_turn = [&] {
    for (int i = 0; i < kInFlight; ++i) {
      Client::check(mcp.call("vorn_operation",
                             R"({"action":"wait","id":")" + done_id + R"(","timeout_ms":90000})"),
                    "wait in turn");
    }
  };

  vorn::bench::Rounds rounds;
  // Each add() returns a handle for its side, used in print_ratio below. One run here is two tool
  // calls, vorn_exec and then the wait.
  const auto exec_mcp = rounds.add("vorn mcp: vorn_exec true + wait", [&] {
    return ms_per_run(kRunsPerRound, [&] { exec_and_wait(); });
  });
  const auto exec_cli = rounds.add("vorn exec web1 -- true (process)",
                                   [&] { return ms_per_shell_run(cli, kRunsPerRound); });
  const auto exec_ssh = rounds.add("ssh -S (ControlMaster) true",
                                   [&] { return ms_per_shell_run(ssh, kRunsPerRound); });
  const auto list = rounds.add("tools/list round trip", [&] {
    return ms_per_run(kRunsPerRound, [&] { Client::check(mcp.rpc("tools/list"), "tools/list"); });
  });
  const auto ping = rounds.add("ping round trip", [&] {
    return ms_per_run(kRunsPerRound, [&] { Client::check(mcp.rpc("ping"), "ping"); });
  });
  const auto hosts_many = rounds.add("vorn_hosts, 1,000 saved hosts", [&] {
    // content() parses the answer inside the timed part, on this side and on the one-host side
    // alike, so the larger list also costs more here in the client.
    return ms_per_run(kRunsPerRound, [&] {
      Client::content(many_hosts.call("vorn_hosts", "{}"), "vorn_hosts");
    });
  });
  const auto hosts_one = rounds.add("vorn_hosts, 1 saved host", [&] {
    return ms_per_run(kRunsPerRound, [&] {
      Client::content(one_host.call("vorn_hosts", "{}"), "vorn_hosts");
    });
  });
  // The value is the time for the whole batch, not per call, as on the next side, so their ratio
  // compares equal work: below 1, sending them together is faster.
  const auto flight = rounds.add("32 waits in flight, all answered", [&] {
    const auto t = Clock::now();
    waits_in_flight();
    return ms_since(t);
  });
  const auto turn = rounds.add("32 waits one after another", [&] {
    const auto t = Clock::now();
    waits_in_turn();
    return ms_since(t);
  });

  // Warm: the daemon is up and connected, the master too.
  for (int i = 0; i < 3; ++i) {
    // Each of the three sides that run `true` gets a turn, so no first login or daemon start falls
    // into a round.
    exec_and_wait();
    run_shell(cli);
    run_shell(ssh);
  }
  std::printf("vorn mcp over raw pipes, %d rounds (+%d warm-up), %d runs a side each round "
              "(the 32-call sides once), interleaved:\n",
              kRounds, kWarmup, kRunsPerRound);
  rounds.run(kRounds, kWarmup);
  rounds.print_sides("ms");
  rounds.print_ratio("mcp exec+wait / vorn exec process", exec_mcp, exec_cli);
  rounds.print_ratio("mcp exec+wait / ssh -S", exec_mcp, exec_ssh);
  rounds.print_ratio("tools/list / ping", list, ping);
  rounds.print_ratio("vorn_hosts 1,000 / 1 host", hosts_many, hosts_one);
  rounds.print_ratio("32 in flight / 32 in turn", flight, turn);

  // The daemon outlives the commands that use it, so it is stopped explicitly, while its home
  // directory still exists.
  run_shell(vorn_cmd + "daemon stop --force >/dev/null 2>&1");
  return 0;
}
