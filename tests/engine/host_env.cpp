/*
 * Builds what the host handler tests run on: a context and pool over a temporary data home, host
 * records written and read through a new HostStore on each call, and an ssh-agent child process.
 * The context comes first because the pool is built from it. The agent's environment variable is
 * set only after the wait for its socket, so programs run later find the agent there.
 */
#include "engine/host_env.hpp"

#include <gtest/gtest.h>

#include "env/test_context.hpp"
#include "harness/net_util.hpp"
#include "harness/process_run.hpp"
#include "store/host_store.hpp"

namespace vorn::test {

HostEnv::HostEnv() {
  context_ = std::make_shared<LocalContext>(
      make_test_context(make_test_home(dir_), test_config(), "127.0.0.1"));
  pool_ = std::make_shared<Pool>(context_);
}

// The pooled connections close first; then the workers let what they left
// behind wind down.
HostEnv::~HostEnv() { pool_.reset(); }

Host HostEnv::host_for(const TestSshd& sshd, std::string alias) {
  return test_host(sshd, std::move(alias));
}

void HostEnv::save(const Host& host) {
  auto added = HostStore(home()).add(host);
  ASSERT_TRUE(added.ok()) << added.error().message;
}

// A store that cannot be listed gives nullopt just as an absent alias does, so a caller cannot
// tell the two apart.
std::optional<Host> HostEnv::saved(const std::string& alias) const {
  auto hosts = HostStore(home()).list();
  if (!hosts.ok()) return std::nullopt;
  for (auto& h : *hosts) {
    if (h.alias == alias) return h;
  }
  return std::nullopt;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Stepping by one character, not by the needle's length, is what counts overlaps: "aa" in "aaa"
  // gives 2.
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TestAgent::TestAgent() : socket_((dir_ / "agent.sock").string()) {
  std::error_code ec;
  // With -D the agent does not fork away, so the child held here is the agent itself.
  child_ = os::ChildProcess::spawn(os::SpawnOptions{{"ssh-agent", "-D", "-a", socket_},
                                                    os::ChildStdio::null(),
                                                    os::ChildStdio::null(),
                                                    os::ChildStdio::null(),
                                                    false},
                                   ec);
  EXPECT_FALSE(ec) << "ssh-agent: " << ec.message();
  EXPECT_TRUE(wait_accepting(socket_, [this] { return !child_.try_wait(); }))
      << "ssh-agent does not accept connections on its socket";
  env_.emplace("SSH_AUTH_SOCK", socket_.c_str());
}

bool TestAgent::add(const std::filesystem::path& key) const {
  // ssh-add reads SSH_AUTH_SOCK, which points at this agent now.
  auto r = run_program({"ssh-add", "-q", key.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0;
}

}  // namespace vorn::test
