#include "auth/test_agent.hpp"

#include <sys/socket.h>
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

namespace vorn::test {

TestAgent::TestAgent(const std::filesystem::path& dir, const std::string& name)
    : socket_((dir / name).string()) {
  auto out = test::run_program({"ssh-agent", "-s", "-a", socket_});
  std::smatch m;
  static const std::regex kPid("SSH_AGENT_PID=([0-9]+);");
  if (out.exit_code == 0 && std::regex_search(out.out, m, kPid)) pid_ = std::stoi(m[1]);
  EXPECT_GT(pid_, 0) << "ssh-agent did not start: " << out.out << out.err;
}

TestAgent::~TestAgent() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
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
