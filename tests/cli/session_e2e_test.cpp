// `vorn session` as users run it: shells held by the autostarted daemon on a
// real sshd, tmux on the host for --persist, and the answers without a daemon.
#include <pwd.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_e2e.hpp"
#include "core/text_helpers.hpp"
#include "harness/process_run.hpp"
#include "harness/test_sshd.hpp"
#include "support/eventually.hpp"

namespace vorn {
namespace {

using Out = test::CliOut;
using SessionE2e = test::CliE2e;
using test::eventually;

// The lines of a file (none when it is missing) that hold every one of `texts`.
std::vector<std::string> lines_with(const std::filesystem::path& file,
                                    const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// `text` as it appears inside a JSON string.
std::string json_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

TEST_F(SessionE2e, ShellRunsSendsReadsAndWaits) {
  Out o = run("session open web1 --name s1 --cols 100 --rows 30");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("[vorn s1 "), std::string::npos) << o.out;

  // Commands give their exit codes; words starting with '-' belong to the command.
  o = run("session run s1 -- echo -n hi-there");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("hi-there")) << o.out;
  EXPECT_NE(o.out.find(" exit=0]"), std::string::npos) << o.out;
  o = run("session run s1 -- '(exit 3)'");
  EXPECT_EQ(o.code, 3) << o.out << o.err;
  const std::string sleep = endless_sleep();
  o = run("session run s1 --timeout 2s -- " + sleep);
  EXPECT_EQ(o.code, 124) << o.out << o.err;
  // The run its limit left unfinished is marked in the audit and its request event, which
  // read as a success before; the runs before it show their commands' own exit codes.
  o = run("audit --tail 3");
  EXPECT_EQ(o.code, 0) << o.err;
  const std::vector<std::string_view> audited = split_lines(o.out);
  ASSERT_EQ(audited.size(), 3u) << o.out;
  EXPECT_TRUE(audited[0].ends_with(" session_run - [s1] $ echo -n hi-there => exit 0")) << o.out;
  EXPECT_TRUE(audited[1].ends_with(" session_run - [s1] $ (exit 3) => exit 3")) << o.out;
  EXPECT_NE(audited[2].find(" session_run - [s1] $ " + sleep + " !! Timeout: "), std::string::npos)
      << o.out;
  EXPECT_EQ(lines_with(home() / "logs" / "events.jsonl",
                       {"\"event\":\"request\"", "\"action\":\"session_run\"",
                        "\"ok\":false,\"error\":\"Timeout: "})
                .size(),
            1u);
  // A command still running keeps the shell: another run is refused, ctrl-c ends it.
  o = run("session run s1 -- true");
  EXPECT_EQ(o.code, 75) << o.out << o.err;
  // A send answers once its typing has settled, and a loaded machine's shell may answer
  // after that: the send then says the line runs, and the wait gives its end.
  auto until_ended = [&](Out sent) {
    if (sent.code != 0 || sent.out.find(" running]") == std::string::npos) return sent;
    return run("session wait s1 --timeout 30s");
  };
  o = until_ended(run("session send s1 --keys ctrl-c"));
  EXPECT_EQ(o.code, 130) << o.out << o.err;
  EXPECT_NE(o.out.find(" exit=130]"), std::string::npos) << o.out;

  // Background output: wait for a line, then expect another. Each line waits for its gate
  // file, so the wait meets its pattern while the command still runs (exit 124), and the
  // command pauses past the expect's idle judgement before its last line.
  auto gated = [&](const std::string& gate) {
    return "until [ -e " + r(gate) + " ]; do sleep 0.1; done; ";
  };
  o = run("session run s1 --no-wait -- '" + gated("gate1") + "echo ready-$((6*7)); " +
          gated("gate2") + "sleep 2; echo second-mark'");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  remote().put("gate1", "");
  o = run("session wait s1 --until 'ready-42' --timeout 30s");
  EXPECT_EQ(o.code, 124) << o.out << o.err;
  EXPECT_TRUE(o.out.starts_with("ready-42\n")) << o.out;
  remote().put("gate2", "");
  o = run("session expect s1 'second-mark' --timeout 30s");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.starts_with("second-mark\n")) << o.out;
  o = run("session expect s1 'never-printed' --timeout 1s");
  EXPECT_EQ(o.code, 124) << o.out << o.err;
  // TEXT that begins with '-' is text, typed with --enter: the shell runs "-q".
  o = until_ended(run("session send s1 -q --enter"));
  EXPECT_EQ(o.code, 127) << o.out << o.err;
  o = run("session read s1 --timeout 5s");
  EXPECT_EQ(o.code, 0) << o.err;

  o = run("session list");
  EXPECT_TRUE(o.out.starts_with("s") && o.out.find(" name=s1  host=web1  ") != std::string::npos)
      << o.out;
  // A finished run's answer says the shell waits at its prompt; neither it nor the screen
  // shows anything of the lines vorn typed or made the shell print.
  o = run("--json session run s1 -- echo hi");
  EXPECT_NE(o.out.find("\"state\":\"waiting_input\""), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("__VORN"), std::string::npos) << o.out;
  o = run("--json session screen s1");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"cols\":100"), std::string::npos) << o.out;
  for (const char* own : {"__VORN", "__vorn_p", "6973"}) {
    EXPECT_EQ(o.out.find(own), std::string::npos) << o.out;
  }
  o = run("session resize s1 120 40");
  EXPECT_EQ(o.code, 0) << o.err;
  o = run("session close s1");
  EXPECT_TRUE(o.out.starts_with("session s1 closed (transcript: ")) << o.out;
  o = run("session run s1 -- true");
  EXPECT_EQ(o.code, 66) << o.err;

  // Argument rules before anything is sent.
  const test::Refusal refused[] = {
      {"session open web1 --respond nodelimiter", 64,
       "error[USAGE]: --respond must be 'REGEX=>TEXT': 'nodelimiter'\n"},
      {"session read s1 --until '('", 64, "error[USAGE]: invalid regex: "},
      {"session run s1 --timeout soon -- true", 64, "error[USAGE]: invalid duration 'soon': "},
      {"session open web1 --cols 65536", 64, "--cols: '65536' is not in 0..65535\n"},
      {"--no-daemon session open web1", 64,
       "error[USAGE]: 'session_open' needs the daemon (sessions/forwards live there); drop "
       "--no-daemon\n"},
  };
  expect_refusals(refused);

  // Without a daemon: the list comes from the data home, the log from the transcript.
  o = run("daemon stop --force");
  EXPECT_EQ(o.code, 0) << o.err;
  o = run("session list");
  EXPECT_EQ(o.out, "no open sessions\n");
  o = run("--json session list");
  EXPECT_EQ(o.out, "[]\n");
  o = run("session log s1");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("ready-42"), std::string::npos) << o.out;
  o = run("session log s1 --tail 0");
  EXPECT_EQ(o.out, "");
  o = run("session log nobody");
  EXPECT_EQ(o.code, 66);
  EXPECT_EQ(o.err,
            "error[NOT_FOUND]: no transcript for session 'nobody'\nhint: `vorn session list` shows "
            "open sessions\n");
}

// Persistent shells outlive the daemon, also when the list of them is damaged (cut
// after its first record here): the sessions it lost are said (the list, `daemon status`,
// the daemon's log, a request that names one) with the way back, and an open of such a
// name takes its tmux session back instead of refusing with the hint to kill it, the
// user's shell. Before, they were forgotten without a word.
TEST_F(SessionE2e, PersistentShellOutlivesTheDaemon) {
  Out o = run("session open web1 --name p1 --persist");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  o = run("session run p1 -- 'export KEPT=forty-two'");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  ASSERT_EQ(run("session open web1 --name q4 --persist").code, 0);
  ASSERT_EQ(run("session run q4 -- 'export KEPT=q4-kept'").code, 0);
  o = run("daemon stop");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  const std::filesystem::path list = home() / "sessions" / "persistent.json";
  const std::string whole = test::read_file(list);
  const std::size_t first_end = whole.find("\n  }");
  ASSERT_NE(first_end, std::string::npos) << whole;
  std::ofstream(list, std::ios::trunc) << whole.substr(0, first_end + 4);
  const std::string damaged = list.string() + " is damaged (";

  o = run("session list");
  EXPECT_NE(o.out.find(" name=p1  host=web1  "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  persistent  state=detached  idle=0s"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("q4"), std::string::npos) << o.out;
  EXPECT_TRUE(o.err.starts_with("[vorn] " + damaged)) << o.err;
  // The next call starts a daemon, which reattaches the shell with its state.
  o = run("session run p1 -- 'echo $KEPT'");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_TRUE(o.out.starts_with("forty-two\n")) << o.out;
  EXPECT_NE(test::read_file(home() / "run" / "daemon.log").find(damaged), std::string::npos);
  o = run("daemon status");
  EXPECT_NE(o.out.find("records: " + damaged), std::string::npos) << o.out;
  o = run("session run q4 -- true");
  EXPECT_EQ(o.code, 66) << o.out;
  EXPECT_EQ(o.err, "error[NOT_FOUND]: no session 'q4'\nhint: " + (home() / "sessions").string() +
                       "/persistent.json, the list of persistent sessions, is damaged: if 'q4' "
                       "was one it lost, its shell runs on in tmux session vorn-q4 on its host, "
                       "and `vorn session open HOST --persist --name q4` takes it back; else list "
                       "sessions with `vorn session list`; sessions end when the daemon restarts "
                       "unless opened with --persist\n");
  o = run("session open web1 --persist --name q4");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_NE(o.out.find("[event] took back tmux session vorn-q4 on 'web1', which the damaged list "
                       "of persistent sessions no longer named: the shell kept running; the "
                       "screen shows its current state\n"),
            std::string::npos)
      << o.out;
  o = run("session run q4 -- 'echo $KEPT'");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_TRUE(o.out.starts_with("q4-kept\n")) << o.out;
  for (const char* name : {"p1", "q4"}) {
    o = run(std::string("session close ") + name);
    EXPECT_EQ(o.code, 0) << o.err;
  }
  o = run("daemon stop");
  o = run("session list");
  EXPECT_EQ(o.out, "no open sessions\n");
}

// Edits of a host that do not change how vorn connects (a note, a stored sudo
// password) leave the daemon's connection to it alone, with an open session's shell and a
// running operation on it; a change of how to connect (the login user) is taken by the
// next connection, while the session keeps the shell it had. Before, every edit dropped
// the connection, and with it the session and the operation.
TEST_F(SessionE2e, HostEditsLeaveOpenSessionsAndRunningOperationsAlone) {
  const std::string user = test::TestSshd::login_user();
  Out o = run("host add t58 -H " + sshd_->address() + " -p " + std::to_string(sshd_->port()) +
              " -u " + user + " --key '" + test::TestSshd::client_key().string() + "'");
  ASSERT_EQ(o.code, 0) << o.err;
  o = run("session open t58 --name keep58");
  ASSERT_EQ(o.code, 0) << o.err;
  o = run("session run keep58 -- export V58=kept");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  o = run("exec t58 --no-wait --id op58 -- 'until [ -e " + r("go58") +
          " ]; do sleep 0.1; done; echo finished'");
  ASSERT_EQ(o.code, 0) << o.err;
  o = run("host edit t58 --note hello");
  EXPECT_EQ(o.code, 0) << o.err;
  o = run("host set-password t58 --sudo --stdin", "pw58\n");
  EXPECT_EQ(o.code, 0) << o.err;
  o = run("session run keep58 -- 'echo $V58'");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_TRUE(o.out.starts_with("kept\n")) << o.out;
  remote().put("go58", "");
  o = run("operation wait op58 --timeout 30s");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_NE(o.out.find("finished"), std::string::npos) << o.out;

  o = run("host edit t58 -u vorntest2");
  EXPECT_EQ(o.code, 0) << o.err;
  o = run("exec t58 -- whoami");
  EXPECT_EQ(o.out, "vorntest2\n") << o.err;
  o = run("session run keep58 -- 'echo $V58 $(whoami)'");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_TRUE(o.out.starts_with("kept " + user + "\n")) << o.out;
  o = run("session close keep58");
  EXPECT_EQ(o.code, 0) << o.err;

  // A removed host's sessions say that it was removed, and what became of their shells,
  // not that a connection was lost (with the hint to open a new session on that host).
  ASSERT_EQ(run("session open t58 --name gone58").code, 0);
  ASSERT_EQ(run("session open t58 --persist --name held58").code, 0);
  ASSERT_EQ(run("session run held58 -- export H58=held").code, 0);
  o = run("host rm t58");
  ASSERT_EQ(o.code, 0) << o.err;
  const struct {
    const char* session;
    std::string err;
  } removed[] = {
      {"gone58",
       "error[CONNECT]: the session's host t58 was removed (`vorn host rm`); its session "
       "ended\nhint: its remote shell and the programs it ran are gone; `vorn session list` "
       "shows the sessions left, and `vorn host add t58 ...` saves the host again should you "
       "want a session there\n"},
      {"held58",
       "error[CONNECT]: the session's host t58 was removed (`vorn host rm`); session held58 is "
       "detached\nhint: its shell runs on in tmux session vorn-held58 on the host: save the "
       "host again (`vorn host add t58 ...`) and the next `vorn session` call on held58 "
       "reattaches it\n"},
  };
  for (const auto& c : removed) {
    o = run(std::string("session run ") + c.session + " -- true");
    EXPECT_EQ(o.code, 69) << c.session << "\n" << o.out;
    EXPECT_EQ(o.err, c.err) << c.session;
  }
  // As the hint says.
  o = run("host add t58 -H " + sshd_->address() + " -p " + std::to_string(sshd_->port()) +
          " -u vorntest2 --key '" + test::TestSshd::client_key().string() + "'");
  ASSERT_EQ(o.code, 0) << o.err;
  o = run("session run held58 -- 'echo $H58'");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_NE(o.out.find("held\n"), std::string::npos) << o.out;
  EXPECT_EQ(run("session close held58").code, 0);
}

// A `session send` whose client is killed while it types stops typing: the next
// `session run` gets the session at once and answers for its own command. Before, the
// daemon typed the keys left (150 ms each) and the run waited behind them, then ran with
// them on its line.
TEST_F(SessionE2e, ASendWhoseClientIsKilledStopsTyping) {
  Out o = run("session open web1 --name k58");
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string pid_file = l("send.pid");
  {
    std::ofstream script(l("send.sh"));
    script << "echo $$ > '" << pid_file << "'\nexec " << vorn_command()
           << "session send k58 --keys 'x*100' --timeout 60s >/dev/null 2>&1\n";
  }
  auto client = std::async(std::launch::async, [&] {
    return std::system(("sh '" + l("send.sh") + "' 2>/dev/null").c_str());
  });
  ASSERT_TRUE(
      eventually([&] { return run("session screen k58").out.find("xxx") != std::string::npos; }));
  const pid_t pid = static_cast<pid_t>(std::atoi(test::read_file(pid_file).c_str()));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  client.get();
  o = run("session run k58 --timeout 8s -- echo safe");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_TRUE(o.out.starts_with("safe\n")) << o.out;
  o = run("session screen k58");
  EXPECT_EQ(o.out.find("xxx"), std::string::npos) << o.out;
  o = run("session close k58");
  EXPECT_EQ(o.code, 0) << o.err;
}

// Requests on a session that a daemon stop cuts off (`daemon stop --force`, after its grace
// period) answer BUSY that the daemon stopped before they were done and what became of
// the command, whether `session run` or `session send` typed it: a plain session's shell
// is hung up and takes the command along; in a --persist one it runs on in tmux, and
// `session wait` on the reattached session waits for its end. Their audit lines and
// request events say the same. Before, the run answered exit 124 with what the end left
// on the screen ("waiting prompt=shell" and the event that the command started a nested
// shell, or "session ended while the command was running"), and nothing of the stop; a
// run waiting its turn said the session had exited or lost its connection.
TEST_F(SessionE2e, RequestsCutOffByADaemonStopSayWhatBecameOfTheirCommand) {
  struct Row {
    std::string action, request, message, hint;
  };
  for (bool persist : {false, true}) {
    // The command of `name` is typed by a `session run`, that of `sent` by a `session send`.
    const std::string name = persist ? "cut-persist" : "cut-plain";
    const std::string sent = name + "-sent";
    for (const std::string& s : {name, sent}) {
      Out o = run("session open web1 --name " + s + (persist ? " --persist" : ""));
      ASSERT_EQ(o.code, 0) << o.err << o.out;
    }
    const std::string sleep = endless_sleep();
    const std::string sent_sleep = endless_sleep();
    const std::string ran = "the daemon stopped before the command finished";
    const std::string typed =
        "the daemon stopped before the command was typed; it did not run, and session " + name;
    const std::string pattern = "the daemon stopped before pattern \"never-shown\" was seen";
    const std::string waited = "the daemon stopped before the wait came true";
    const auto hung = [](const std::string& s) {
      return "; session " + s +
             " ended with the daemon: its terminal was hung up, which ends the shell and ";
    };
    const auto again = [](const std::string& s) {
      return "the next `vorn session` call on " + s + " reattaches it";
    };
    const std::string runs_on = "; session " + name + "'s shell runs on in tmux on web1";
    const std::string fresh =
        "open a new session with `vorn session open web1` (`--persist` keeps its shell across "
        "daemon stops)";
    const auto command = [&](std::string action, std::string request, const std::string& s) {
      return persist
                 ? Row{std::move(action), std::move(request),
                       ran + "; it runs on in session " + s + "'s tmux on web1",
                       again(s) + ": `vorn session wait " + s + "` waits for the command to end"}
                 : Row{std::move(action), std::move(request),
                       ran + hung(s) + "the command, unless it ignores SIGHUP",
                       "check on web1 what it did before running it again in a new session "
                       "(`vorn session open web1 --persist` keeps its shell across daemon stops)"};
    };
    const std::string foreground =
        hung(name) + "its foreground command, unless that ignores SIGHUP";
    const Row rows[] = {
        command("session_run",
                "session run " + name + " --timeout 3600s -- '" + sleep + "; echo ran-on'", name),
        // Waits for its turn behind the run above.
        {"session_run", "session run " + name + " --timeout 3600s -- echo never-typed",
         persist ? typed + "'s shell runs on in tmux on web1" : typed + " ended with the daemon",
         persist ? "run it again: " + again(name)
                 : std::string("run it again in a new session (`vorn session open web1`)")},
        {"session_expect", "session expect " + name + " never-shown --timeout 3600s",
         pattern + (persist ? runs_on : foreground),
         persist ? again(name) + "; then expect the pattern again" : fresh},
        command("session_read", "session wait " + name + " --timeout 3600s", name),
        {"session_read", "session wait " + name + " --until never-shown --timeout 3600s",
         waited + (persist ? runs_on : foreground),
         persist ? again(name) + "; then wait again" : fresh},
        command("session_read", "session wait " + sent + " --timeout 3600s", sent),
    };
    const std::filesystem::path events = home() / "logs" / "events.jsonl";
    const auto started = [&] { return lines_with(events, {"\"event\":\"request_start\""}).size(); };
    Out o = run("session send " + sent + " '" + sent_sleep + "' --enter");
    ASSERT_TRUE(eventually([&] { return host_runs(sent_sleep); })) << o.out << o.err;
    const std::size_t before = started();
    std::vector<std::future<Out>> clients;
    clients.push_back(std::async(std::launch::async, [&] { return run(rows[0].request); }));
    ASSERT_TRUE(eventually([&] { return host_runs(sleep); })) << name;
    for (std::size_t i = 1; i < std::size(rows); ++i) {
      clients.push_back(std::async(std::launch::async, [&, i] { return run(rows[i].request); }));
    }
    // Each has been dispatched once its start is recorded.
    ASSERT_TRUE(eventually([&] { return started() == before + std::size(rows); })) << name;
    o = run("daemon stop --force");
    EXPECT_EQ(o.code, 0) << o.err;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const Row& row = rows[i];
      const Out answer = clients[i].get();
      EXPECT_EQ(answer.code, 75) << row.request << "\n" << answer.out << answer.err;
      EXPECT_EQ(answer.err, "error[BUSY]: " + row.message + "\nhint: " + row.hint + "\n")
          << row.request;
      EXPECT_EQ(answer.out, "") << row.request;
      const std::string action = "\"action\":\"" + row.action + "\"";
      const std::string said = "\"error\":\"Busy: " + json_text(row.message) + "\"";
      EXPECT_EQ(lines_with(home() / "audit.jsonl", {action, "\"ok\":false," + said}).size(), 1u)
          << row.request;
      EXPECT_EQ(
          lines_with(events, {"\"event\":\"request\"", action, said, "\"error_code\":\"BUSY\""})
              .size(),
          1u)
          << row.request;
    }
    if (!persist) {
      // The hung-up shells took their commands along, as the answers say.
      EXPECT_TRUE(eventually([&] { return !host_runs(sleep) && !host_runs(sent_sleep); }));
      continue;
    }
    // tmux kept them running. Once the next daemon has reattached the session (which takes
    // the command for running), `session wait` answers once it has ended, with its output.
    EXPECT_TRUE(host_runs(sleep));
    EXPECT_TRUE(host_runs(sent_sleep));
    auto wait = std::async(std::launch::async,
                           [&] { return run("session wait " + name + " --timeout 600s"); });
    ASSERT_TRUE(eventually([&] {
      const std::string list = run("session list").out;
      const std::size_t row = list.find(" name=" + name + " ");
      return row != std::string::npos &&
             list.substr(row, list.find('\n', row) - row).find("state=detached") ==
                 std::string::npos;
    }));
    test::run_program({"pkill", "-f", "^" + sleep + "$"});
    o = wait.get();
    EXPECT_NE(o.out.find("ran-on\n"), std::string::npos) << o.out << o.err;
    for (const std::string& s : {name, sent}) EXPECT_EQ(run("session close " + s).code, 0) << s;
  }
}

// What a persistent session's pane shows now, read over its tmux server's socket (the
// test's own TMUX_TMPDIR) beside any daemon.
std::string pane_text(const std::filesystem::path& tmux_dir, const std::string& tmux_name) {
  const passwd* user = ::getpwnam(test::TestSshd::login_user().c_str());
  if (user == nullptr) return {};
  const std::string socket =
      (tmux_dir / ("tmux-" + std::to_string(user->pw_uid)) / "default").string();
  return test::run_program(
             {"tmux", "-S", socket, "capture-pane", "-p", "-t", "=" + tmux_name + ":"})
      .out;
}

// A stop's hints work when followed: the reattached session takes what its pane printed
// while no daemon watched it as output since the last input, so the `session expect` the
// stop cut off finds its pattern printed then, and `session wait` gives the exit code of
// the run that ended then. Before, the expect answered that the pattern was not found
// since the last input, and the wait exit 0 with no exit code.
TEST_F(SessionE2e, AReattachAfterAStopKnowsWhatThePanePrintedWhileDetached) {
  const std::string name = "while-away";
  Out o = run("session open web1 --persist --name " + name);
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  const std::filesystem::path events = home() / "logs" / "events.jsonl";
  const auto started = [&] { return lines_with(events, {"\"event\":\"request_start\""}).size(); };
  const std::string gate = r("gate");
  auto ran = std::async(std::launch::async, [&] {
    return run("session run " + name + " --timeout 3600s -- 'until [ -e " + gate +
               " ]; do sleep 0.1; done; echo found-$((6*7)); (exit 7)'");
  });
  ASSERT_TRUE(eventually([&] {
    return pane_text(tmux_dir_.path(), "vorn-" + name).find("__VORN_B_") != std::string::npos;
  }));
  const std::size_t before = started();
  auto expected = std::async(std::launch::async, [&] {
    return run("session expect " + name + " 'found-(\\d+)' --timeout 3600s");
  });
  ASSERT_TRUE(eventually([&] { return started() == before + 1; }));
  o = run("daemon stop --force");
  EXPECT_EQ(o.code, 0) << o.err;
  const Out run_cut = ran.get();
  EXPECT_EQ(run_cut.code, 75) << run_cut.out << run_cut.err;
  EXPECT_NE(run_cut.err.find("`vorn session wait " + name + "` waits for the command to end"),
            std::string::npos)
      << run_cut.err;
  const Out expect_cut = expected.get();
  EXPECT_EQ(expect_cut.code, 75) << expect_cut.out << expect_cut.err;
  EXPECT_NE(expect_cut.err.find("then expect the pattern again"), std::string::npos)
      << expect_cut.err;

  // The command goes on and ends in tmux while no daemon runs.
  remote().put("gate", "");
  ASSERT_TRUE(eventually([&] {
    return pane_text(tmux_dir_.path(), "vorn-" + name).find("__VORN_E_") != std::string::npos;
  }));
  o = run("session expect " + name + " 'found-(\\d+)' --timeout 60s");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.starts_with("found-42\n")) << o.out;
  // The command ended before the reattach: the shell waits at its prompt, as the pane's
  // marks say (it read `running` while the reattach's own output was recent).
  EXPECT_NE(o.out.find("[vorn " + name + " waiting prompt=shell]"), std::string::npos) << o.out;
  o = run("session wait " + name + " --timeout 60s");
  EXPECT_EQ(o.code, 7) << o.out << o.err;
  EXPECT_NE(o.out.find(" exit=7]"), std::string::npos) << o.out;
  // Its end has been given: the next stop and reattach do not give it again.
  EXPECT_EQ(run("daemon stop").code, 0);
  o = run("session wait " + name + " --timeout 60s");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out.find(" exit="), std::string::npos) << o.out;
  EXPECT_EQ(run("session close " + name).code, 0);
}

}  // namespace
}  // namespace vorn
