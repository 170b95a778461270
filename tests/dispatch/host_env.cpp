/*
 * Gives tests a temporary data home with a file-backed secret store, a connection pool and an io
 * context run by two threads. Hosts are written and read back through a HostStore opened anew for
 * each call on that home, so the stored data is the only state the two directions share. The agent
 * half runs a private ssh-agent and points SSH_AUTH_SOCK at it, which must happen before keys are
 * added.
 */
#include "dispatch/host_env.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "harness/process_run.hpp"
#include "store/host_store.hpp"

namespace vorn::test {

HostEnv::HostEnv() {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  DataHome home{dir_.str()};
  for (const char* sub : {"run", "sessions", "outputs", "jobs", "keys", "logs", "operations"}) {
    std::filesystem::create_directories(dir_ / sub);
  }
  Config config;
  config.use_system_known_hosts = false;
  config.connect_timeout_secs = 10;
  auto secrets = SecretStore::open(home, std::string("file"), MasterPassphrase{});
  if (!secrets.ok()) throw std::runtime_error("secret store: " + secrets.error().message);
  KnownHosts kh(home.known_hosts_path(), {}, false);
  context_ = std::make_shared<LocalContext>(
      LocalContext{home, config, std::move(secrets).value(), std::move(kh), "127.0.0.1"});
  pool_ = std::make_shared<Pool>(context_);
}

HostEnv::~HostEnv() {
  // The pooled connections close first; then what they left behind winds
  // down, and whatever still waits after 5 s is stopped.
  pool_.reset();
  // Without this reset the threads could stay in run() with nothing left to do, until the watchdog
  // stops them.
  work_.reset();
  std::thread watchdog([this] {
    // 500 rounds of 10 ms make the 5 s. A context that runs out of work counts as stopped, so a
    // quiet teardown leaves the loop early.
    for (int i = 0; i < 500 && !io_.stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
  });
  for (auto& t : threads_) t.join();
  watchdog.join();
}

Host HostEnv::host_for(const TestSshd& sshd, std::string alias) {
  Host h;
  h.alias = std::move(alias);
  h.host = sshd.address();
  h.port = sshd.port();
  h.user = TestSshd::login_user();
  h.key = TestSshd::client_key().string();
  return h;
}

void HostEnv::save(const Host& host) {
  // A failed ASSERT returns from this helper only; the calling test goes on.
  auto added = HostStore(home()).add(host);
  ASSERT_TRUE(added.ok()) << added.error().message;
}

std::optional<Host> HostEnv::saved(const std::string& alias) const {
  auto hosts = HostStore(home()).list();
  // A store that can't be listed and an alias that isn't there both give nullopt.
  if (!hosts.ok()) return std::nullopt;
  for (auto& h : *hosts) {
    if (h.alias == alias) return h;
  }
  return std::nullopt;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TestAgent::TestAgent() : socket_((dir_ / "agent.sock").string()) {
  std::error_code ec;
  // -D keeps ssh-agent in the foreground, so the child held here is the agent itself and not a
  // parent that exits after forking.
  child_ = os::ChildProcess::spawn(os::SpawnOptions{{"ssh-agent", "-D", "-a", socket_},
                                                    os::ChildStdio::null(),
                                                    os::ChildStdio::null(),
                                                    os::ChildStdio::null(),
                                                    false},
                                   ec);
  EXPECT_FALSE(ec) << "ssh-agent: " << ec.message();
  // The agent is ready once its socket exists.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(std::filesystem::exists(socket_)) << "ssh-agent made no socket";
  env_.emplace("SSH_AUTH_SOCK", socket_.c_str());
}

bool TestAgent::add(const std::filesystem::path& key) const {
  // ssh-add reads SSH_AUTH_SOCK, which points at this agent now.
  auto r = run_program({"ssh-add", "-q", key.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0;
}

}  // namespace vorn::test
