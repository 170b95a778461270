// `vorn mcp` under the official MCP TypeScript SDK: each scenario is a node
// script in this folder whose Client spawns the built program over stdio, with
// a data home that holds a saved host and stored secrets, and the real OpenSSH
// server on loopback behind it. The script's exit status is the verdict.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness/test_sshd.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSdkVersion = "1.32.2";
constexpr const char* kSecret = "pw-4b7d1e9a-never-shown";

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellRun {
  int code = -1;
  std::string output;
};

ShellRun shell(const std::string& cmd, const fs::path& output) {
  const int status = std::system((cmd + " >" + quoted(output.string()) + " 2>&1").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(output)};
}

// Node.js and the pinned SDK are test dependencies that scripts/setup installs;
// without them these tests fail rather than pass by skipping.
std::string sdk_missing() {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    return "node is not on PATH: run scripts/setup (it installs Node.js and the MCP SDK)";
  }
  const fs::path manifest =
      fs::path(VORN_MCP_DIR) / "node_modules/@modelcontextprotocol/sdk/package.json";
  const std::string text = test::read_file(manifest);
  if (text.find(std::string("\"version\": \"") + kSdkVersion + "\"") == std::string::npos) {
    return std::string("@modelcontextprotocol/sdk ") + kSdkVersion + " is not installed in " +
           VORN_MCP_DIR + ": run scripts/setup (npm ci there)";
  }
  return "";
}

class McpSdk : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (const std::string why = sdk_missing(); !why.empty()) FAIL() << why;
    std::string why;
    sshd_ = test::TestSshd::start(test::SshdOptions{}, &why);
    if (!sshd_) {
      if (test::in_ci()) FAIL() << "test sshd did not start: " << why;
      GTEST_SKIP() << "test sshd did not start: " << why;
    }
    // A saved host with a password and a named secret beside it, both in the
    // file store, which needs no desktop session; no daemon is started here.
    ASSERT_EQ(vorn("--no-daemon host add --no-test web1 -H " + sshd_->address() + " -p " +
                   std::to_string(sshd_->port()) + " -u " + test::TestSshd::login_user() +
                   " --key " + quoted(test::TestSshd::client_key().string())),
              0)
        << last_output_;
    ASSERT_EQ(vorn("--no-daemon host add --no-test second -H 127.0.0.1 -p 9 -u nobody"), 0) << last_output_;
    ASSERT_EQ(vorn("--no-daemon host set-password web1 --stdin", kSecret), 0) << last_output_;
    ASSERT_EQ(vorn("--no-daemon secret set API_TOKEN --stdin", kSecret), 0) << last_output_;
    // A folder on the test host that its login user may write.
    remote_dir_ = dir_ / "remote";
    fs::create_directories(remote_dir_);
    const passwd* pw = ::getpwnam(test::TestSshd::login_user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(remote_dir_.c_str(), pw->pw_uid, pw->pw_gid), 0);
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                     fs::perms::others_exec);
  }

  void TearDown() override {
    if (sshd_) vorn("daemon stop --force");
  }

  fs::path home() const { return dir_ / "home"; }

  std::string env_prefix() const {
    return "env -u VORN_JSON -u VORN_HOME -u VORN_NO_DAEMON -u VORN_SSH_CONFIG "
           "-u SSH_AUTH_SOCK VORN_SECRET_BACKEND=file ";
  }

  // The command line against the test's home; the exit status, its output kept.
  int vorn(const std::string& args, const std::string& input = "") {
    test::write_file(dir_ / "stdin", input);
    const ShellRun r = shell(env_prefix() + quoted(VORN_EXE) + " --home " + quoted(home().string()) +
                            " " + args + " <" + quoted((dir_ / "stdin").string()),
                        dir_ / "vorn.out");
    last_output_ = r.output;
    return r.code;
  }

  ShellRun scenario(const std::string& name) {
    const std::string env = env_prefix() + "VORN_EXE=" + quoted(VORN_EXE) +
                            " VORN_HOME=" + quoted(home().string()) +
                            " VORN_TEST_HOST=web1 VORN_TEST_SECRET=" + quoted(kSecret) +
                            " VORN_TEST_REMOTE_DIR=" + quoted(remote_dir_.string()) + " ";
    const fs::path script = fs::path(VORN_MCP_DIR) / (name + ".mjs");
    return shell(env + "node " + quoted(script.string()) + " </dev/null", dir_ / "node.out");
  }

  test::TempDir dir_;
  std::unique_ptr<test::TestSshd> sshd_;
  fs::path remote_dir_;
  std::string last_output_;
};

TEST_P(McpSdk, Scenario) {
  const ShellRun r = scenario(GetParam());
  EXPECT_EQ(r.code, 0) << "node " << GetParam() << ".mjs:\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(Sdk, McpSdk,
                         ::testing::Values("handshake", "hosts", "exec", "session", "file",
                                           "refusals", "concurrency", "lifecycle"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace vorn
