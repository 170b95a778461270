// `vorn session` as users run it: shells held by the autostarted daemon on a
// real sshd, tmux on the host for --persist, and the answers without a daemon.
#include <gtest/gtest.h>

#include "cli/cli_e2e.hpp"

namespace vorn {
namespace {

using Out = test::CliOut;
using SessionE2e = test::CliE2e;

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
  o = run("session run s1 --timeout 1s -- " + endless_sleep());
  EXPECT_EQ(o.code, 124) << o.out << o.err;
  // A command still running keeps the shell: another run is refused, ctrl-c ends it.
  o = run("session run s1 -- true");
  EXPECT_EQ(o.code, 75) << o.out << o.err;
  o = run("session send s1 --keys ctrl-c");
  EXPECT_EQ(o.code, 130) << o.out << o.err;
  EXPECT_NE(o.out.find(" exit=130]"), std::string::npos) << o.out;

  // Background output: wait for a line, then expect another. Each line waits for its gate
  // file, so the wait meets its pattern while the command still runs (exit 124), and the
  // command pauses past the expect's idle judgement before its last line.
  auto gated = [&](const std::string& gate) { return "until [ -e " + r(gate) + " ]; do sleep 0.1; done; "; };
  o = run("session run s1 --no-wait -- '" + gated("gate1") + "echo ready-$((6*7)); " + gated("gate2") +
          "sleep 2; echo second-mark'");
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
  o = run("session send s1 -q --enter");
  EXPECT_EQ(o.code, 127) << o.out << o.err;
  o = run("session read s1 --timeout 5s");
  EXPECT_EQ(o.code, 0) << o.err;

  o = run("session list");
  EXPECT_TRUE(o.out.starts_with("s") && o.out.find(" name=s1  host=web1  ") != std::string::npos) << o.out;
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
       "error[USAGE]: 'session_open' needs the daemon (sessions/forwards live there); drop --no-daemon\n"},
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
  EXPECT_EQ(o.err, "error[NOT_FOUND]: no transcript for session 'nobody'\nhint: `vorn session list` shows open sessions\n");
}

TEST_F(SessionE2e, PersistentShellOutlivesTheDaemon) {
  Out o = run("session open web1 --name p1 --persist");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  o = run("session run p1 -- 'export KEPT=forty-two'");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  o = run("daemon stop");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  o = run("session list");
  EXPECT_NE(o.out.find(" name=p1  host=web1  "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  persistent  state=detached  idle=0s"), std::string::npos) << o.out;
  // The next call starts a daemon, which reattaches the shell with its state.
  o = run("session run p1 -- 'echo $KEPT'");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  EXPECT_TRUE(o.out.starts_with("forty-two\n")) << o.out;
  o = run("session close p1");
  EXPECT_EQ(o.code, 0) << o.err;
  o = run("daemon stop");
  o = run("session list");
  EXPECT_EQ(o.out, "no open sessions\n");
}

}  // namespace
}  // namespace vorn
