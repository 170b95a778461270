#include "auth/test_agent.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "auth/tool.hpp"
#include "harness/net_util.hpp"

namespace vorn::test {
namespace {

// glibc 2.36 declares the pidfd calls without C linkage: call the kernel.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void signal_pidfd(int pidfd, int sig) { ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }
// Whether the process behind `pidfd` has ended within `ms` (its pidfd turns readable).
bool ended_within(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

}  // namespace

TestAgent::TestAgent(const std::filesystem::path& dir, const std::string& name)
    : socket_((dir / name).string()) {
  auto out = test::run_program({"ssh-agent", "-s", "-a", socket_});
  std::smatch m;
  static const std::regex kPid("SSH_AGENT_PID=([0-9]+);");
  if (out.exit_code == 0 && std::regex_search(out.out, m, kPid)) pid_ = std::stoi(m[1]);
  EXPECT_GT(pid_, 0) << "ssh-agent did not start: " << out.out << out.err;
  if (pid_ > 0) {
    EXPECT_TRUE(wait_accepting(socket_, [this] { return ::kill(pid_, 0) == 0; }))
        << "ssh-agent does not accept connections on its socket";
  }
}

// The agent's socket goes with it: only once it has ended may the next agent take the
// same path (it fails with "Address already in use" while the socket is there). It forked
// away from `ssh-agent -s`, so it is no child to wait for; its pidfd tells the end.
TestAgent::~TestAgent() {
  if (pid_ <= 0) return;
  const int pidfd = open_pidfd(pid_);
  if (pidfd < 0) return;  // gone already
  signal_pidfd(pidfd, SIGTERM);
  if (!ended_within(pidfd, 10000)) {
    signal_pidfd(pidfd, SIGKILL);
    ended_within(pidfd, 10000);
  }
  ::close(pidfd);
  // A killed agent leaves its socket behind.
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
}

bool TestAgent::add(const std::filesystem::path& key) const {
  auto out = run_in(key.parent_path(),
                    "SSH_AUTH_SOCK=" + sh_quote(socket_) + " ssh-add -q " + sh_quote(key.string()));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.exit_code == 0;
}

BusySocket::BusySocket(std::string path) : path_(std::move(path)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), std::min(path_.size(), sizeof addr.sun_path - 1));
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener_, 0), 0);
  for (;;) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(c);
      break;
    }
    waiting_.push_back(c);
  }
}

BusySocket::~BusySocket() {
  for (int c : waiting_) ::close(c);
  if (listener_ >= 0) ::close(listener_);
}

void BusySocket::make_room() { ::close(::accept(listener_, nullptr, nullptr)); }

}  // namespace vorn::test
