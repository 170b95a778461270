// The test hosts themselves: a broken harness would make every other test here
// meaningless, so these run OpenSSH's own client against them.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "harness/fake_peer.hpp"
#include "harness/net_util.hpp"
#include "harness/process_run.hpp"
#include "harness/relay.hpp"
#include "harness/test_sshd.hpp"
#include "support/fork.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

std::vector<std::string> ssh_words(const std::string& address, std::uint16_t port,
                                   const std::string& command,
                                   const std::filesystem::path& key = TestSshd::client_key()) {
  std::vector<std::string> argv{"ssh", "-F", "/dev/null", "-i", key.string()};
  for (const char* option : {"IdentitiesOnly=yes", "BatchMode=yes", "StrictHostKeyChecking=no",
                             "UserKnownHostsFile=/dev/null", "LogLevel=ERROR"}) {
    argv.insert(argv.end(), {"-o", option});
  }
  argv.insert(argv.end(),
              {"-p", std::to_string(port), TestSshd::login_user() + "@" + address, command});
  return argv;
}

ProgramRun ssh_to(const std::string& address, std::uint16_t port, const std::string& command,
                  const std::filesystem::path& key = TestSshd::client_key()) {
  return run_program(ssh_words(address, port, command, key));
}

TEST(TestSshd, BothServersLogInWithTheClientKeyOnOtherLoopbackAddresses) {
  struct Case {
    SshdBinary binary;
    const char* address;
  } cases[] = {{SshdBinary::kOpenSsh10, "127.0.0.1"},
               {SshdBinary::kOpenSsh10, "127.0.0.2"},
               {SshdBinary::kDebian, "127.0.0.3"}};
  for (const auto& c : cases) {
    SshdOptions o;
    o.binary = c.binary;
    o.address = c.address;
    VORN_START_SSHD(sshd, o);
    auto r = ssh_to(c.address, sshd->port(), "id -un");
    EXPECT_EQ(r.exit_code, 0) << r.err << sshd->log();
    EXPECT_EQ(r.out, TestSshd::login_user() + "\n");
    sshd->stop();
    EXPECT_FALSE(tcp_accepts(c.address, sshd->port()));
  }
}

// Tests fail logins from loopback on purpose, one after another; a server that
// then shut the address out would drop the next test's good login.
TEST(TestSshd, FailedLoginsDoNotShutOutTheNextOne) {
  for (const auto binary : kEverySshd) {
    SshdOptions o;
    o.binary = binary;
    VORN_START_SSHD(sshd, o);
    // OpenSSH 10's defaults shut the address out after four.
    for (int i = 0; i < 8; ++i) {
      auto refused = ssh_to(sshd->address(), sshd->port(), "true", TestSshd::unauthorized_key());
      ASSERT_EQ(refused.exit_code, 255) << sshd_name(binary) << " login " << i;
      ASSERT_NE(refused.err.find("Permission denied"), std::string::npos)
          << sshd_name(binary) << " login " << i << ": " << refused.err;
    }
    auto r = ssh_to(sshd->address(), sshd->port(), "echo in");
    EXPECT_EQ(r.exit_code, 0) << sshd_name(binary) << ": " << r.err;
    EXPECT_EQ(r.out, "in\n") << sshd_name(binary);
  }
}

// Running or a zombie nobody reaped yet counts as gone once its state is Z.
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// A test binary that crashes runs no destructor; its servers must end with it.
TEST(TestSshd, ServerEndsWithTheProcessThatStartedIt) {
  TestSshd::client_key();  // the keys are made here, not in the child
  const std::string text = run_in_child([] {
    std::string why;
    auto sshd = TestSshd::start(SshdOptions{}, &why);
    if (!sshd) return "no server: " + why;
    const pid_t pid = sshd->pid();
    (void)sshd.release();  // as in a crash: no destructor stops it
    return std::to_string(pid);
  });
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(text[0]))) << text;
  const pid_t pid = std::stoi(text);
  // Bounded wait for the signal's effect, not a timing check.
  for (int i = 0; i < 3000 && process_runs(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(process_runs(pid)) << "sshd " << pid << " outlived the test process";
}

TEST(TestSshd, RelayForwardsAndPauses) {
  VORN_START_SSHD(sshd, SshdOptions{});
  Relay relay(sshd->address(), sshd->port());
  auto r = ssh_to(relay.address(), relay.port(), "echo through");
  EXPECT_EQ(r.out, "through\n") << r.err;
  EXPECT_EQ(relay.connections(), 1);
}

// A transfer let through a step at a time stands within a step of the point waited
// for, whichever way it goes (a fault made next comes while it is under way), and
// goes on to its end once resumed.
TEST(TestSshd, RelayAdvancesATransferAStepAtATime) {
  VORN_START_SSHD(sshd, SshdOptions{});
  constexpr std::uint64_t kBytes = 8 << 20;
  constexpr std::uint64_t kMark = 1 << 20;
  constexpr std::uint64_t kStep = 64 << 10;
  for (const Relay::Way way : {Relay::Way::kDown, Relay::Way::kUp}) {
    const bool down = way == Relay::Way::kDown;
    SCOPED_TRACE(down ? "down" : "up");
    Relay relay(sshd->address(), sshd->port());
    const auto relayed = [&] { return down ? relay.relayed_down() : relay.relayed_up(); };
    const std::string bytes = std::to_string(kBytes);
    // Down, the server writes the bytes; up, the client sends them.
    std::vector<std::string> argv = ssh_words(relay.address(), relay.port(),
                                              down ? "head -c " + bytes + " /dev/zero" : "wc -c");
    if (!down)
      argv.insert(argv.begin(), {"sh", "-c", "head -c " + bytes + " /dev/zero | \"$@\"", "sh"});
    auto transfer = std::async(std::launch::async, [&] { return run_program(argv); });
    ASSERT_TRUE(relay.advance_until(way, kStep, [&] { return relayed() >= kMark; }));
    // Time for bytes to slip through a hold that leaks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(relayed(), kMark + kStep);
    relay.resume();
    const ProgramRun r = transfer.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(down ? r.out.size() : std::stoull("0" + r.out), kBytes);
    EXPECT_GT(relayed(), kBytes);
  }
}

TEST(FakePeer, RefusedPortAcceptsNothing) {
  FakePeer refused(FakePeer::Kind::kRefused);
  EXPECT_FALSE(tcp_accepts(refused.address(), refused.port()));
  // Nor can a server another test starts meanwhile take the port.
  std::uint16_t taken = 0;
  const int fd = listen_tcp(refused.address(), refused.port(), &taken);
  if (fd >= 0) ::close(fd);
  EXPECT_LT(fd, 0) << "a server took the refusing port " << taken;
  FakePeer silent(FakePeer::Kind::kSilent);
  EXPECT_TRUE(tcp_accepts(silent.address(), silent.port()));
}

// A server that binds a Unix socket is ready when it accepts a connection, not when
// the name is there: until its listen, connects are refused. The socket here is bound
// and listens only when the wait asks the third time whether it is still starting.
TEST(ServerReadiness, ABoundUnixSocketIsReadyOnlyOnceItListens) {
  TempDir dir;
  const std::string path = (dir / "server.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(std::filesystem::exists(path));
  int asked = 0;
  bool listening = false;
  EXPECT_TRUE(wait_accepting(path, [&] {
    if (++asked == 3) listening = ::listen(fd, 1) == 0;
    return true;
  }));
  EXPECT_TRUE(listening) << "taken for ready at try " << asked << ", before it listened";
  ::close(fd);
  // A server that has exited ends the wait.
  EXPECT_FALSE(wait_accepting(path, [] { return false; }));
}

}  // namespace
}  // namespace vorn::test
