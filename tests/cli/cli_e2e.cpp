#include "cli/cli_e2e.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/digest.hpp"
#include "core/hex.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

namespace {

// The whole answer of a client whose request went unsent because the home's daemon was
// still starting: its limit ran out, or the daemon it started itself found that one
// there. A command that did something of its own first (`host add` stores the host)
// answers otherwise, and is not run again.
constexpr std::string_view kStillStarting[] = {
    "daemon did not start within 10s",
    "daemon exited at start: a daemon is already running for this home"};

bool ended_on_a_starting_daemon(const CliOut& o) {
  if (o.code != 125) return false;
  for (std::string_view text : kStillStarting) {
    if (o.out.empty() && o.err.starts_with("error[DAEMON]: " + std::string(text) + "\n")) return true;
    if (o.out.starts_with("{\"error\":{") &&
        o.out.find("\"message\":\"" + std::string(text) + "\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string hex_sha256(std::string_view bytes) {
  const Sha256 d = sha256(bytes);
  return hex_lower(d.data(), d.size());
}

void CliE2e::SetUp() {
  std::filesystem::permissions(tmux_dir_.path(),
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  SshdOptions options;
  options.extra_config.push_back("SetEnv TMUX_TMPDIR=" + tmux_dir_.str());
  std::string why;
  sshd_ = TestSshd::start(options, &why);
  if (!sshd_) {
    if (in_ci()) FAIL() << "test sshd did not start: " << why;
    GTEST_SKIP() << "test sshd did not start: " << why;
  }
  ssh_config_ = (dir_ / "ssh_config").string();
  write_ssh_config(sshd_->address(), sshd_->port());
}

void CliE2e::route_web1(const std::string& address, std::uint16_t port) {
  write_ssh_config(address, port);
}

void CliE2e::write_ssh_config(const std::string& web1_address, std::uint16_t web1_port) {
  std::ofstream cfg(ssh_config_, std::ios::trunc);
  const auto entry = [&](const char* alias, const std::string& address, std::uint16_t port) {
    cfg << "Host " << alias << "\n  HostName " << address << "\n  Port " << port << "\n  User "
        << TestSshd::login_user() << "\n  IdentityFile " << TestSshd::client_key().string() << "\n";
  };
  entry("web1", web1_address, web1_port);
  entry("web2", sshd_->address(), sshd_->port());
}

void CliE2e::TearDown() {
  // First: a daemon refuses to stop while an operation runs such a command.
  sleeps_.end_all();
  if (sshd_) run("daemon stop --force");
}

const UserDir& CliE2e::remote() {
  if (!remote_) remote_ = std::make_unique<UserDir>(TestSshd::login_user());
  return *remote_;
}

std::string CliE2e::vorn_command() const {
  return "env -u VORN_JSON -u VORN_HOME -u VORN_NO_DAEMON -u VORN_AGENT -u CLAUDE_CODE_SESSION_ID "
         "-u MSYSTEM -u SSH_AUTH_SOCK -u VORN_ALLOW_TRUST VORN_SECRET_BACKEND=file VORN_SSH_CONFIG='" +
         ssh_config_ + "' " + extra_env_ + " " + wrapper_ + " '" + VORN_EXE + "' --home '" +
         home().string() + "' ";
}

CliOut CliE2e::run(const std::string& args, const std::string& input) {
  return run_into(args, "", input);
}

CliOut CliE2e::run_into(const std::string& args, const std::string& stdout_path) {
  return run_into(args, stdout_path, "");
}

CliOut CliE2e::run_into(const std::string& args, const std::string& stdout_path,
                        const std::string& input) {
  // A loaded machine can take longer than the client's 10 s to bring the home's daemon
  // up. That client then sends nothing and says so, and the daemon goes on starting: the
  // command is run again, as a user would, so that no test races that limit. A start
  // that takes over a minute still fails the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    CliOut o = run_once(args, input, stdout_path);
    if (!ended_on_a_starting_daemon(o) || std::chrono::steady_clock::now() >= give_up) return o;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

CliOut CliE2e::run_once(const std::string& args, const std::string& input,
                        const std::string& stdout_path) {
  // Files of each run's own: a test may run a command while another one waits.
  const std::string n = std::to_string(runs_.fetch_add(1));
  const fs::path in = dir_ / ("stdin." + n), out = dir_ / ("out." + n), err = dir_ / ("err." + n);
  std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
  const std::string cmd = vorn_command() + args + " >'" +
                          (stdout_path.empty() ? out.string() : stdout_path) + "' 2>'" +
                          err.string() + "' <'" + in.string() + "'";
  const int status = std::system(cmd.c_str());
  CliOut o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = stdout_path.empty() ? read_file(out) : std::string();
  o.err = read_file(err);
  std::error_code ec;
  for (const fs::path& p : {in, out, err}) fs::remove(p, ec);
  return o;
}

}  // namespace vorn::test

namespace vorn::test {

void CliE2e::expect_refusals(std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    const CliOut o = run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args << "\n" << o.err;
    EXPECT_TRUE(o.err.starts_with(c.err)) << c.args << "\n" << o.err;
    EXPECT_EQ(o.out, "") << c.args;
  }
}

}  // namespace vorn::test
