// The daemon's life as users meet it: the built vorn, its autostarted daemon and a
// real OpenSSH server on loopback (the test host is this machine, so the commands
// it runs are looked for here).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/cli_e2e.hpp"
#include "harness/process_run.hpp"
#include "support/eventually.hpp"

namespace vorn {
namespace {

using Out = test::CliOut;
using test::eventually;
using test::read_file;

class DaemonE2e : public test::CliE2e {
 protected:
  std::string run_file(const std::string& name) const { return (home() / "run" / name).string(); }
  pid_t daemon_pid() const {
    const std::string text = read_file(run_file("daemon.pid"));
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  // A command line that no other test runs: `sleep` of a number of its own.
  std::string marker_sleep() const {
    return "sleep " + std::to_string(1000000 + ::getpid() % 100000 * 10 + sleeps_++);
  }
  // Whether a process of the test host is `command` itself: not a shell or a vorn
  // client whose command line merely holds it.
  static bool host_runs(const std::string& command) {
    return test::run_program({"pgrep", "-f", "^" + command + "$"}).exit_code == 0;
  }

 private:
  mutable int sleeps_ = 0;
};

bool process_gone(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// SIGTERM and SIGINT stop the daemon the way `daemon stop` does: its log says so and
// its run files go. A recoverable operation, which would make `daemon stop` refuse,
// is cancelled as `operation cancel` does: its command is killed on the host and its
// record says cancelled instead of being left "running".
TEST_F(DaemonE2e, SignalsStopTheDaemonAsDaemonStopDoes) {
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    const std::string id = "sig-" + name;
    const std::string sleep = marker_sleep();
    Out o = run("exec web1 --no-wait --id " + id + " -- '" + sleep + "'");
    ASSERT_EQ(o.code, 0) << o.err;
    ASSERT_TRUE(eventually([&] { return host_runs(sleep); })) << name;
    const pid_t pid = daemon_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    ASSERT_TRUE(eventually([&] { return process_gone(pid); })) << name;

    const std::string log = read_file(run_file("daemon.log"));
    EXPECT_NE(log.find("] " + name + " received, stopping\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("] daemon stopped\n")) << log;
    for (const char* gone : {"daemon.token", "daemon.pid"}) {
      EXPECT_FALSE(std::filesystem::exists(run_file(gone))) << name << " " << gone;
    }
    EXPECT_FALSE(host_runs(sleep)) << name;
    o = run("--json op status " + id);
    EXPECT_NE(o.out.find("\"state\":\"cancelled\""), std::string::npos) << name << "\n"
                                                                        << o.out << o.err;
  }
}

// A foreground exec whose client is interrupted (Ctrl-C) or killed is cancelled as
// `operation cancel` cancels an operation: its command is killed on the host, and the
// daemon no longer counts the request in flight. Before, the command ran on to its own
// time-out with nobody to read its answer. Its audit line says it was cancelled, not ok
// (it said ok).
TEST_F(DaemonE2e, AnInterruptedExecClientStopsItsCommand) {
  pid_t daemon = 0;
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    const std::string sleep = marker_sleep();
    const std::string command = "exec " + vorn_command() + "exec web1 --timeout 3600 -- '" + sleep +
                                "' >/dev/null 2>&1 </dev/null";
    const pid_t client = ::fork();
    if (client == 0) {
      // Whoever started the tests may have left these ignored, which exec passes on.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(client, 0);
    ASSERT_TRUE(eventually([&] { return host_runs(sleep); })) << sig;
    if (daemon == 0) daemon = daemon_pid();
    ASSERT_EQ(::kill(client, sig), 0);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(client, &status, WNOHANG) == client; })) << sig;
    ASSERT_TRUE(eventually([&] { return !host_runs(sleep); })) << sig;
    EXPECT_TRUE(eventually([&] {
      return run("--json daemon status").out.find("\"requests_in_flight\":0") != std::string::npos;
    })) << sig;
    std::string line;
    std::istringstream audit(read_file((home() / "audit.jsonl").string()));
    for (std::string l; std::getline(audit, l);) {
      if (l.find("\"command\":\"" + sleep + "\"") != std::string::npos) line = l;
    }
    EXPECT_NE(line.find(R"("ok":false,"error":"state=cancelled; cancelled after )"),
              std::string::npos)
        << sig << ": " << line;
  }
  // One daemon served them all and serves on.
  Out o = run("exec web1 -- echo still-here");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "still-here\n");
  EXPECT_EQ(daemon_pid(), daemon);
}

}  // namespace
}  // namespace vorn
