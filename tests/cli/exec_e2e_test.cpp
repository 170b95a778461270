// `vorn exec` as users run it: the built program, its autostarted daemon and a
// real OpenSSH server on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_e2e.hpp"
#include "core/text_helpers.hpp"
#include "support/eventually.hpp"
#include "support/small_disk.hpp"

namespace vorn {
namespace {

using Out = test::CliOut;
using ExecE2e = test::CliE2e;

TEST_F(ExecE2e, ExitCodesNotesAndBytes) {
  Out o = run("exec web1 -- 'echo out; echo warn >&2; exit 3'");
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_EQ(o.out, "out\n");
  // The first connection also notes the host key it trusted on first use.
  EXPECT_TRUE(o.err.starts_with("warn\n")) << o.err;
  EXPECT_NE(o.err.find("\n[vorn] exit=3 time="), std::string::npos) << o.err;

  o = run("exec web1 -- 'kill -TERM $$'");
  EXPECT_EQ(o.code, 143) << o.err;
  const std::string sleep = endless_sleep();
  o = run("exec web1 --timeout 1s -- '" + sleep + "'");
  EXPECT_EQ(o.code, 124) << o.err;
  // The audit shows a command's own ends as they came and marks the one the time limit
  // ended, which read as a success before.
  o = run("audit --tail 3");
  EXPECT_EQ(o.code, 0) << o.err;
  const std::vector<std::string_view> audited = split_lines(o.out);
  ASSERT_EQ(audited.size(), 3u) << o.out;
  EXPECT_TRUE(audited[0].ends_with(" exec web1 $ echo out; echo warn >&2; exit 3 => exit 3"))
      << audited[0];
  EXPECT_TRUE(audited[1].ends_with(" exec web1 $ kill -TERM $$")) << audited[1];
  EXPECT_NE(audited[2].find(" exec web1 $ " + sleep +
                            " !! Timeout: stopped after 1s; the remote process group was killed "
                            "(verified). For long work use `vorn job start web1 -- <cmd>`"),
            std::string::npos)
      << audited[2];
  // Text beyond ASCII arrives as it was written (control characters are stripped).
  o = run("exec web1 -- \"printf 'caf\\\\303\\\\251\\\\001'\"");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "caf\xc3\xa9");

  o = run("exec web1,web2 -- 'test $(cat /dev/null; echo x) = x'");
  EXPECT_EQ(o.code, 0) << o.out;
  o = run("exec web1 -- echo status");
  EXPECT_EQ(o.out, "status\n");
  o = run("--json exec web1 -- true");
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.out.starts_with("{\"host\":\"web1\",\"exit_code\":0")) << o.out;

  o = run("exec web1 --stdin -- 'wc -c'", "");
  EXPECT_EQ(o.out.find_first_not_of(" "), o.out.find('0')) << o.out;
  o = run("exec web1 --stdin -- 'cat'", "one\r\ntwo\n");
  EXPECT_EQ(o.out, "one\r\ntwo\n");

  // Answers that say what happened. One that could not be written fails.
  const std::string full =
      "error[IO]: could not write the answer to standard output: No space left on device (os "
      "error 28)\n";
  for (const char* args : {"exec web1 -- 'echo hi'", "--json exec web1 -- 'echo hi'"}) {
    o = run_into(args, "/dev/full");
    EXPECT_EQ(o.code, 125) << args;
    EXPECT_EQ(o.err, full) << args;
  }
  o = run_into("exec web1 -- 'echo hi; exit 3'", "/dev/full");  // the command's own code stays
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_TRUE(o.err.ends_with(full)) << o.err;
  // 0 is no limit; erase-in-line leaves no mark; binary output is counted in its own
  // bytes and named as no text.
  o = run("exec web1 --max-output 0 -- 'yes 0123456789abcdef | head -c 3000000'");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.size(), 3000000u);
  EXPECT_EQ(o.err, "");
  o = run("exec web1 -- \"printf 'a\\033[01;31m\\033[Kb\\033[m\\033[K\\n\\033[2Kc\\n'\"");
  EXPECT_EQ(o.out, "ab\nc\n");
  o = run("exec web1 -- \"yes | head -c 500000 | tr 'y\\n' '\\377\\000'\"");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("[vorn] stdout truncated (500000 bytes total), full: "), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("[vorn] hint: stdout is not text (NUL bytes): "), std::string::npos)
      << o.err;

  o = run("exec no-such-host -- true");
  EXPECT_EQ(o.code, 66);
  EXPECT_TRUE(o.err.starts_with("error[NOT_FOUND]: ")) << o.err;
  EXPECT_NE(o.err.find("\nhint: "), std::string::npos);
  o = run("exec web1 -x");
  EXPECT_EQ(o.code, 64);
}

TEST_F(ExecE2e, OperationsAndDaemon) {
  Out o = run("exec web1 --id op1 -- true");
  EXPECT_EQ(o.code, 64);
  EXPECT_EQ(o.err, "error[USAGE]: --id requires --no-wait or --yield\n");
  const std::string slow = endless_sleep();
  o = run("exec web1 --yield 1s --id slow1 -- '" + slow + "'");
  EXPECT_EQ(o.code, 124) << o.err;
  // The yield tells what the second made of it: on a loaded machine the operation may
  // still wait for its turn on the host (the turn is taken before the connect).
  EXPECT_TRUE(o.out.find("operation=slow1 state=running\n") != std::string::npos ||
              o.out.find("operation=slow1 state=queued\n") != std::string::npos)
      << o.out;
  // Once the command runs on the host, the operation says so.
  ASSERT_TRUE(test::eventually([&] { return host_runs(slow); }));
  o = run("op status slow1");
  EXPECT_NE(o.out.find("operation=slow1 state=running\n"), std::string::npos) << o.out;
  // Stopping now would cut the operation off: refused, also with --force.
  o = run("daemon stop --force");
  EXPECT_EQ(o.code, 75) << o.err << o.out;
  // A cancel is not waited for: the record may still say running; waiting shows the end.
  o = run("op cancel slow1");
  EXPECT_EQ(o.code, 0) << o.err << o.out;
  o = run("op wait slow1 --timeout 20s");
  EXPECT_EQ(o.code, 130) << o.err << o.out;
  o = run("--no-daemon exec web1 --no-wait -- true");
  EXPECT_EQ(o.code, 64) << o.err;
  o = run("--no-daemon exec web1 -- echo inproc");
  EXPECT_EQ(o.out, "inproc\n") << o.err;
  o = run("daemon status --json");
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.out.starts_with("{")) << o.out;
}

// A start the daemon refuses made no operation, so its answer names none: the refusal's
// own hint, or one that says nothing was started. Before, every failed start sent the
// caller to `operation status` of its id, which then answered NOT_FOUND. An id that
// belongs to another request does name an operation, and keeps that hint.
TEST_F(ExecE2e, ARefusedStartNamesNoOperation) {
  ASSERT_EQ(run("exec web1 --no-wait --id taken -- true").code, 0);
  const test::Refusal cases[] = {
      {"exec web1 --no-wait --timeout 0 -- true", 64,
       "error[USAGE]: timeout_ms must be at least 1; 0 would stop the command as soon as it "
       "started\nhint: leave the timeout out for the default, or give one such as `--timeout "
       "30s`\n"},
      {"exec web1 --yield 1s --id 'no spaces' -- true", 64,
       "error[USAGE]: operation id must be 1..80 letters, digits, '-' or '_'\nhint: nothing was "
       "started; correct the request and run it again\n"},
      {"exec no-such-host --no-wait -- true", 66,
       "error[NOT_FOUND]: unknown host alias 'no-such-host'\nhint: "},
      {"exec web1 --no-wait --id taken -- false", 64,
       "error[ALREADY_EXISTS]: operation id already belongs to a different request\nhint: query "
       "`vorn operation status taken` before retrying; reuse --id taken with identical arguments "
       "to avoid replay\n"},
  };
  expect_refusals(cases);
  const Out o = run("exec no-such-host --no-wait -- true");
  EXPECT_EQ(o.err.find("operation status"), std::string::npos) << o.err;
}

// On a full home disk only the output files fail. Output shown whole keeps the
// command's own exit code, with a warning about the file; output cut for the preview
// whose file failed as well is lost, and that alone exits 125.
TEST_F(ExecE2e, AFullHomeDiskFailsOnlyTheFilesUnlessOutputIsLost) {
  VORN_SMALL_DISK(disk, 4 * 1024 * 1024);
  std::filesystem::create_directory_symlink(disk->path(), home());
  // In process: a daemon would first copy the whole program into the home. This run
  // makes the home and trusts the host key while there is room.
  Out o = run("--no-daemon exec web1 -- true");
  ASSERT_EQ(o.code, 0) << o.err;
  disk->fill();

  o = run("--no-daemon exec web1 -- 'echo hi; exit 3'");
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_EQ(o.out, "hi\n");
  o = run("--no-daemon exec web1 -- 'echo hi'");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "hi\n");
  EXPECT_TRUE(
      o.err.starts_with("[vorn] hint: the output shown is complete; its file is not: "
                        "stdout="))
      << o.err;
  EXPECT_NE(o.err.find("\n[vorn] stdout file incomplete: saved=0 dropped=3 partial="),
            std::string::npos)
      << o.err;

  o = run("--no-daemon exec web1 -- 'seq 1 20000'");
  EXPECT_EQ(o.code, 125) << o.err;
  EXPECT_NE(o.err.find("[vorn] hint: output is incomplete: stdout="), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("[vorn] stdout incomplete: saved=0 dropped="), std::string::npos) << o.err;
}

// A daemon killed while a foreground exec runs never writes the request's end records:
// what it was asked to do is in the event log from before the command was sent.
TEST_F(ExecE2e, ACommandThatRanLeavesATraceWhenTheDaemonIsKilled) {
  ASSERT_EQ(run("exec web1 -- true").code, 0);  // the daemon runs
  const std::string command = endless_sleep();
  const std::string background =
      vorn_command() + "exec web1 -- '" + command + "' >/dev/null 2>&1 </dev/null &";
  ASSERT_EQ(std::system(background.c_str()), 0);
  ASSERT_TRUE(test::eventually([&] { return host_runs(command); }));
  std::ifstream pid_file(home() / "run" / "daemon.pid");
  pid_t daemon = 0;
  pid_file >> daemon;
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);

  std::ifstream events(home() / "logs" / "events.jsonl");
  std::string line;
  std::string started;
  while (std::getline(events, line)) {
    if (line.find(R"("event":"request_start")") != std::string::npos &&
        line.find(R"("command":")" + command + "\"") != std::string::npos) {
      started = line;
    }
  }
  EXPECT_NE(started.find(R"("action":"exec","host":"web1","command":")" + command +
                         R"(","client_pid":)"),
            std::string::npos)
      << started;
}

}  // namespace
}  // namespace vorn
