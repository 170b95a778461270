// A daemon stopped while a login waits on the SSH agent: the agent's relay thread
// must not outlive the runtime it posts into. The agent here accepts and never
// answers, so the login stays in flight until the stop cancels it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "client/client_round_trip.hpp"
#include "daemon/daemon_fixture.hpp"
#include "harness/test_sshd.hpp"
#include "os/child_process.hpp"
#include "os/file.hpp"
#include "os/unique_fd.hpp"
#include "support/scoped_env.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// A Unix socket that takes one connection and never answers it. While the caller
// holds the connection, `before_close` is asked again and again: the last answer
// taken before a look that still found the connection open is what the test
// knows of the moment just before the caller let go. (An answer taken after the
// end of file was seen could come from any time after the close.)
class SilentAgent {
 public:
  SilentAgent(const std::string& path, std::function<std::string()> before_close) : path_(path) {
    listener_ = os::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    thread_ = std::thread([this, before_close = std::move(before_close)] {
      os::UniqueFd held(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      asked_ = true;
      if (!held) return;
      std::string known;
      for (;;) {
        std::string now = before_close();
        pollfd p{held.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, 5);
        if (n == 0) {
          known = std::move(now);  // still open after `now` was taken
          continue;
        }
        if (n < 0) continue;
        char buf[256];
        if (::read(held.get(), buf, sizeof buf) <= 0) break;
      }
      seen_before_close_ = std::move(known);
      closed_ = true;
    });
  }
  ~SilentAgent() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  bool asked() const { return asked_.load(); }
  bool closed() const { return closed_.load(); }
  const std::string& seen_before_close() const { return seen_before_close_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  os::UniqueFd listener_;
  std::atomic<bool> asked_{false}, closed_{false};
  std::string seen_before_close_;  // written before `closed_`
  std::thread thread_;
};

TEST_F(DaemonTest, StopWhileALoginWaitsOnTheAgentEndsCleanly) {
  VORN_START_SSHD(sshd, SshdOptions{});
  // The daemon's log just before the agent connection goes: the relay must let go
  // of it before the daemon says it stopped, not when the process ends.
  SilentAgent agent(dir_.str() + "/agent.sock",
                    [this] { return read_file(home_.daemon_log_path()); });
  write_file(dir_.str() + "/ssh_config", "Host web\n  HostName " + sshd->address() +
                                             "\n  Port " + std::to_string(sshd->port()) +
                                             "\n  User " + TestSshd::login_user() + "\n");
  // Only the agent can log in, and the login's own limit is far away.
  write_file(home_.config_path(),
             "use_default_keys = false\nuse_system_known_hosts = false\n"
             "connect_timeout_secs = 600\n");
  // The daemon keeps the environment it was started with.
  ScopedEnv auth_sock("SSH_AUTH_SOCK", agent.path().c_str());
  ScopedEnv ssh_config("VORN_SSH_CONFIG", (dir_.str() + "/ssh_config").c_str());

  // Started here, not through the client: its exit status and stderr are the test's.
  std::error_code ec;
  os::File err = os::File::create_new(dir_.str() + "/daemon.err", ec);
  ASSERT_FALSE(ec);
  os::SpawnOptions options;
  options.argv = {kVornExe, "--home", home_.root, "daemon", "run"};
  options.err = os::ChildStdio::from_fd(err.fd());
  options.new_session = true;
  os::ChildProcess daemon = os::ChildProcess::spawn(options, ec);
  ASSERT_FALSE(ec);
  while (!read_daemon_token(home_) || daemon_pid(home_) != daemon.pid()) {
    ASSERT_FALSE(daemon.try_wait()) << read_file(home_.daemon_log_path());
    std::this_thread::sleep_for(20ms);
  }

  auto exec = std::async(std::launch::async, [&] {
    Request r;
    ExecParams p;
    p.host = "web";
    p.command = "true";
    r.params = p;
    return run_async(ipc_round_trip(home_, r, false)).ok();
  });
  while (!agent.asked()) {
    ASSERT_NE(exec.wait_for(20ms), std::future_status::ready)
        << "the exec ended before asking the agent";
  }
  auto bye = run_async(ipc_round_trip(home_, unit_request("shutdown"), false));
  ASSERT_TRUE(bye.ok()) << bye.error().error.message;

  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{0, 0})) << read_file(dir_.str() + "/daemon.err");
  EXPECT_EQ(read_file(dir_.str() + "/daemon.err"), "");
  std::string log = read_file(home_.daemon_log_path());
  EXPECT_NE(log.find("stopping with requests still in flight"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("daemon stopped\n")) << log;
  while (!agent.closed()) std::this_thread::sleep_for(10ms);  // at the latest, the exit closed it
  EXPECT_EQ(agent.seen_before_close().find("daemon stopped"), std::string::npos)
      << agent.seen_before_close();
  // The exec's connection ended with the daemon; it was not served.
  EXPECT_FALSE(exec.get());
}

}  // namespace
}  // namespace vorn::test
