// `vorn job` as users run it: background jobs on a real sshd through the
// built program and its daemon.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "cli/cli_e2e.hpp"
#include "core/json/parse.hpp"

namespace vorn {
namespace {

using Out = test::CliOut;
using JobE2e = test::CliE2e;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST_F(JobE2e, StartWaitLogsAndExitCodes) {
  Out o = run("job start web1 -q -- 'echo started; sleep 1; echo done; exit 3'");
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string id = trimmed(o.out);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(o.out, id + "\n");  // -q: the id alone
  o = run("job wait " + id + " --timeout 60s");
  EXPECT_EQ(o.code, 3) << o.out << o.err;
  EXPECT_NE(o.out.find("[vorn job=" + id + " host=web1 state=exited exit=3 next_offset=13]\n"), std::string::npos)
      << o.out;
  o = run("job status " + id);
  EXPECT_EQ(o.code, 3) << o.out;
  EXPECT_EQ(o.out.find("command: "), std::string::npos) << o.out;
  o = run("job logs " + id);
  EXPECT_EQ(o.out, "started\ndone\n[vorn job=" + id + " state=exited exit=3 next_offset=13 log_bytes=13]\n") << o.err;
  o = run("job logs " + id + " --offset 8");
  EXPECT_EQ(o.out, "done\n[vorn job=" + id + " state=exited exit=3 next_offset=13 log_bytes=13]\n") << o.err;
  o = run("--json job logs " + id + " --offset 13");
  EXPECT_EQ(o.out, "{\"id\":\"" + id + "\",\"state\":\"exited\",\"exit_code\":3,\"output\":\"\",\"next_offset\":13,"
                   "\"log_bytes\":13}\n");

  // Text output of start names the command; -q has no effect with --json.
  const std::string endless = endless_sleep();
  o = run("job start web1 --name sleeper -- " + endless);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("command: " + endless + "\n")) << o.out;
  const std::string sleeper = o.out.substr(o.out.find("[vorn job=") + 10, id.size());
  o = run("--json job start web1 -q -- true");
  EXPECT_TRUE(o.out.starts_with("{\"id\":\"")) << o.out;
  o = run("job wait " + sleeper + " --timeout 1s");
  EXPECT_EQ(o.code, 124) << o.out;
  o = run("job status " + sleeper);
  EXPECT_EQ(o.code, 0) << o.out;
  o = run("job kill " + sleeper);
  EXPECT_EQ(o.code, 0) << o.err;
  // A waited job that was killed did not succeed.
  o = run("job wait " + sleeper + " --timeout 30s");
  EXPECT_EQ(o.code, 125) << o.out;
  EXPECT_NE(o.out.find(" state=killed"), std::string::npos) << o.out;

  const test::Refusal refused[] = {
      {"job logs " + id + " --tail -1", 64, "error: --tail needs a value, got '-1'"},
      {"job logs " + id + " --offset=-1", 64, "--offset: '-1' is not a decimal unsigned number"},
      {"job logs " + id + " --max-bytes 1e3", 64, "--max-bytes: '1e3' is not a decimal unsigned number\n"},
      {"job wait " + id + " --timeout soon", 64, "error[USAGE]: invalid duration 'soon': "},
      {"job start web1 -e NOEQ -- true", 64, "error[USAGE]: --env must be KEY=VALUE: 'NOEQ'\n"},
      {"job status no-such-job", 66, "error[NOT_FOUND]: "},
      {"job start web9 -- true", 66, "error[NOT_FOUND]: "},
  };
  expect_refusals(refused);
}

TEST_F(JobE2e, ListRmAndPrune) {
  // Commands of 60 characters are listed whole, longer ones cut to 57 and "...".
  const std::string sixty = "echo " + std::string(55, 'a');
  const std::string sixty_one = "echo " + std::string(56, 'b');
  ASSERT_EQ(sixty.size(), 60u);
  Out o = run("job start web1 -q -- " + sixty);
  const std::string a = trimmed(o.out);
  o = run("job start web1 -q --name long -- " + sixty_one);
  const std::string b = trimmed(o.out);
  o = run("job start web1 -q -- " + endless_sleep());
  const std::string c = trimmed(o.out);
  run("job wait " + a + " --timeout 30s");
  run("job wait " + b + " --timeout 30s");

  o = run("job list");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find(a + "  exited exit=0  host=web1  started="), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  " + sixty + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  " + sixty_one.substr(0, 57) + "...  name=long\n"), std::string::npos) << o.out;
  o = run("--json job list --host web2");
  EXPECT_EQ(o.out, "[]\n");
  o = run("job list --host web2");
  EXPECT_EQ(o.out, "no jobs\n");

  o = run("job rm " + a);
  EXPECT_EQ(o.out, "job " + a + " removed\n") << o.err;
  o = run("job rm " + c);
  EXPECT_EQ(o.out, "job " + c + " removed (it was running: killed first)\n") << o.err;
  o = run("job prune");
  EXPECT_EQ(o.out, "removed 1 finished job(s)\n") << o.err;
  o = run("job prune --older-than 1.5");
  EXPECT_EQ(o.out, "removed 0 finished job(s)\n");
  o = run("job list --all");
  EXPECT_EQ(o.out, "no jobs\n");
}

// A job given a stored secret shows it masked wherever its output is shown, as exec
// does: start, wait, status and logs, in text and JSON, in windows that cut the value,
// and after a daemon restart, when only the record on disk knows the job had secrets.
TEST_F(JobE2e, SecretsGivenToAJobAreMaskedInItsOutput) {
  const std::string value = "hunter2-token-value";  // 19 bytes
  const std::string stars(value.size(), '*');
  ASSERT_EQ(run("secret set tok --stdin", value).code, 0);
  Out o =
      run("job start web1 --env-secret TOK=tok -- "
          "'echo \"a$TOK\"; echo \"$TOK\" >&2; sleep 2; printf %s \"$TOK\"'");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.find(value), std::string::npos) << o.out;
  // The start shows the log's tail as it stood a moment after the start: what the job
  // had printed by then, which on a loaded machine may be nothing yet. What it shows is
  // masked; the answers below, once the job has printed, show all of it masked.
  if (const std::size_t tail = o.out.find("--- log tail ---\n"); tail != std::string::npos) {
    EXPECT_EQ(o.out.compare(tail + 17, stars.size() + 1, "a" + stars), 0) << o.out;
  }
  const std::size_t at = o.out.find("[vorn job=");
  ASSERT_NE(at, std::string::npos) << o.out;
  const std::string id = o.out.substr(at + 10, 7);

  const std::string masked_log = "a" + stars + "\n" + stars + "\n" + stars;
  for (const std::string& args : {"job wait " + id + " --timeout 60s", "--json job wait " + id,
                                  "job status " + id, "--json job status " + id, "job logs " + id,
                                  "--json job logs " + id, "job logs " + id + " --tail 2"}) {
    o = run(args);
    EXPECT_EQ(o.out.find(value), std::string::npos) << args << "\n" << o.out;
    EXPECT_NE(o.out.find(stars), std::string::npos) << args << "\n" << o.out;
  }
  o = run("job logs " + id);
  EXPECT_TRUE(o.out.starts_with(masked_log + "\n[vorn job=")) << o.out;

  // The record names the secret; its value is read anew when output is shown.
  std::ifstream in(home() / "jobs" / (id + ".json"));
  std::stringstream record;
  record << in.rdbuf();
  EXPECT_NE(record.str().find("\"tok\""), std::string::npos) << record.str();
  EXPECT_EQ(record.str().find(value), std::string::npos) << record.str();

  // Read in windows of 5 and 7 bytes, each cutting the value somewhere, after a daemon
  // restart: the windows joined are the masked log, with no piece of the value in any.
  ASSERT_EQ(run("daemon stop").code, 0);
  for (int window : {5, 7}) {
    std::string joined;
    std::uint64_t offset = 0;
    for (int reads = 0; reads < 40; ++reads) {
      o = run(fmt::format("--json job logs {} --offset {} --max-bytes {}", id, offset, window));
      ASSERT_EQ(o.code, 0) << o.err;
      auto logs = json::parse_value(o.out);
      ASSERT_TRUE(logs.ok()) << o.out;
      joined += logs->find("output")->as_string();
      offset = logs->find("next_offset")->as_u64();
      const json::Value* more = logs->find("more");  // left out when false
      if (more == nullptr || !more->as_bool()) break;
    }
    EXPECT_EQ(joined, masked_log) << window;
  }
}

}  // namespace
}  // namespace vorn
