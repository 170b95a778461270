// The vorn program as users meet it: output streams, exit codes and the cli event.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace vorn {
namespace {

// What one finished run left behind. An empty `out` means either that nothing was printed or that
// the caller sent standard output elsewhere.
struct VornRun {
  std::string out;
  std::string err;
  // Stays outside the 0..255 range of real exit codes, so a run without one cannot match an
  // expected code.
  int code = -1;
};

// Runs the program through the shell with a fresh home; `stdin_text` is piped in.
VornRun run_vorn(const test::TempDir& home, const std::string& args, const std::string& env = "",
                 const std::string& stdout_path = "") {
  // A path given by the caller, such as /dev/full, is only written to and never read back.
  // Otherwise each run overwrites the same file, and its text is copied into the result before the
  // next run.
  const std::string out_file = stdout_path.empty() ? (home / "stdout.txt").string() : stdout_path;
  const std::string err_file = (home / "stderr.txt").string();
  // The unsets come before `env`, so settings of the calling shell do not leak in while an
  // assignment such as VORN_JSON=1 still takes effect. `env` and `args` go in unquoted and may
  // hold several words with their own shell quoting. Runs that share a TempDir share the program
  // home `h`; the captured files lie beside it. Standard input is at its end from the start.
  const std::string cmd = "env -u VORN_JSON -u VORN_HOME -u VORN_NO_DAEMON " + env + " '" +
                          std::string(VORN_EXE) + "' --home '" + (home / "h").string() + "' " +
                          args + " >'" + out_file + "' 2>'" + err_file + "' </dev/null";
  const int status = std::system(cmd.c_str());
  VornRun r;
  // std::system returns a wait status, not the exit code: on Linux, exit 64 arrives as 16384 (64 *
  // 256) and has to be unpacked.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = stdout_path.empty() ? test::read_file(out_file) : std::string();
  r.err = test::read_file(err_file);
  return r;
}

TEST(Entry, ErrorsHelpAndVersion) {
  test::TempDir home;
  VornRun r = run_vorn(home, "exec web1 -x");
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error[USAGE]: unknown option '-x' (a remote command cannot start with '-')\n"
            "hint: see `vorn <command> --help`; the remote command goes after `--`\n");
  // With --json the same refusal moves to standard output as one object and standard error stays
  // empty; the exit code does not change.
  r = run_vorn(home, "--json exec web1 -x");
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\"error\":{\"code\":\"USAGE\",\"message\":\"unknown option '-x' (a remote command "
            "cannot start with '-')\",\"hint\":\"see `vorn <command> --help`; the remote command "
            "goes after `--`\"}}\n");
  r = run_vorn(home, "-V");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("vorn 0.3.2")) << r.out;
  r = run_vorn(home, "key");
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("deploy"), std::string::npos);
  r = run_vorn(home, "help key");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("deploy"), std::string::npos);
  r = run_vorn(home, "config", "VORN_JSON=1");
  EXPECT_EQ(r.code, 64);
  // The variable works like --json here: a home without keys answers with an empty array.
  r = run_vorn(home, "key list", "VORN_JSON=true");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[]\n");
  // A reader that stops early ends the program quietly.
  const std::string cmd = std::string("'") + VORN_EXE + "' --home '" + (home / "h").string() +
                          "' guide | head -1";
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(std::string(line), "# vorn: SSH for agents\n");
  EXPECT_EQ(::pclose(p), 0);
}

// An answer that could not be written is no success, as with `echo`.
TEST(Entry, AnAnswerThatCannotBeWrittenFails) {
  test::TempDir home;
  // /dev/full opens normally but fails every write with ENOSPC, error 28 on Linux. The failure is
  // reported on standard error even with --json, since standard output is the stream that broke.
  for (const char* args : {"-V", "guide", "help key", "--json key list"}) {
    VornRun r = run_vorn(home, args, "", "/dev/full");
    EXPECT_EQ(r.code, 125) << args;
    EXPECT_EQ(r.err,
              "error[IO]: could not write the answer to standard output: No space left on device "
              "(os error 28)\n")
        << args;
  }
  // A refusal keeps its own exit code.
  VornRun r = run_vorn(home, "--json exec web1 -x", "", "/dev/full");
  EXPECT_EQ(r.code, 64);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

TEST(Entry, CliEventAndConsoleEncoding) {
  test::TempDir home;
  VornRun r = run_vorn(home, "audit");
  EXPECT_EQ(r.code, 0);
  const std::string events = test::read_file(home / "h" / "logs" / "events.jsonl");
  // The match ends at `"ms":` because the duration differs from run to run. It also fixes the
  // order of the fields.
  EXPECT_NE(events.find("\"event\":\"cli\",\"command\":\"audit\",\"exit_code\":0,\"error_code\":null,\"ms\":"),
            std::string::npos)
      << events;
  // Output to a pipe in a legacy encoding: GBK bytes; LANG=C leaves UTF-8 alone.
  r = run_vorn(home, "exec web1 -- ls \xe4\xb8\xad\xe6\x96\x87 C:/x", "VORN_OUTPUT_ENCODING=gbk");
  EXPECT_EQ(r.code, 64);
  // These three bytes are the UTF-8 form of the first Chinese character in the command; finding
  // them would mean the text went out unconverted.
  EXPECT_EQ(r.err.find("\xe4\xb8\xad"), std::string::npos);
  r = run_vorn(home, "--json exec web1 -- ls \xe4\xb8\xad\xe6\x96\x87 C:/x", "VORN_OUTPUT_ENCODING=gbk");
  EXPECT_EQ(r.out.find("\xe4\xb8\xad"), std::string::npos);
  r = run_vorn(home, "path --json", "LANG=C");
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(Entry, PathAndGuideInAFixtureHome) {
  test::TempDir home;
  // HOME is separate from --home: the skill file and the PATH entry land under it, so without this
  // the runs would change the real user's files.
  const std::string env = "HOME='" + home.str() + "'";
  VornRun r = run_vorn(home, "guide --install-skill --agent all", env);
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err,
            "error[USAGE]: no supported agent CLI found in the home directory\n"
            "hint: name one with --agent, or use --path DIR\n");
  r = run_vorn(home, "guide --install-skill", env);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string skill = (home / ".claude/skills/vorn/SKILL.md").string();
  EXPECT_EQ(r.out, "skill installed: " + skill + "\n");
  EXPECT_TRUE(test::read_file(skill).starts_with("---\nname: vorn\n"));

  r = run_vorn(home, "path add", env);
  EXPECT_EQ(r.code, 0) << r.err;
  r = run_vorn(home, "path add", env);
  const std::string dir = std::filesystem::path(VORN_EXE).parent_path().string();
  // This is the answer to the second `path add`, so adding a directory that is already there must
  // succeed too.
  EXPECT_EQ(r.out, dir + ": on PATH\nnew terminals run: " + std::string(VORN_EXE) +
                       "\nalready running terminals/agents keep their old PATH; restart them\n");
  // `env -i` drops the inherited PATH and `sh -l` reads the login files under HOME, so the lookup
  // depends on what `path add` left there.
  const std::string cmd = "env -i HOME='" + home.str() + "' sh -l -c 'command -v vorn'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(line), std::string(VORN_EXE) + "\n");
  r = run_vorn(home, "--json path rm", env);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("{\"dir\":\"" + dir + "\",\"on_user_path\":false")) << r.out;
}

}  // namespace
}  // namespace vorn
