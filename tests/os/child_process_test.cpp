#include "os/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/cancel.hpp"
#include "core/async/child_wait.hpp"

namespace vorn::os {
namespace {

using namespace std::chrono_literals;

std::string read_all(UniqueFd& fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

ChildProcess spawn_sh(const std::string& script, ChildStdio out = ChildStdio::pipe(),
                      ChildStdio err = ChildStdio::pipe()) {
  std::error_code ec;
  SpawnOptions o{{"sh", "-c", script}, ChildStdio::null(), out, err, false};
  auto c = ChildProcess::spawn(o, ec);
  EXPECT_FALSE(ec);
  return c;
}

// The process state letter from /proc ('Z' zombie), or 0 when the pid is gone.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    char s = proc_state(pid);
    if (s == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, PipesExitCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus status;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", {3, 0}, "out\n", "err\n"},
      {"printf x; exit 0", {0, 0}, "x", ""},
      {"kill -KILL $$", {-1, SIGKILL}, "", ""},
  };
  for (const auto& c : cases) {
    auto child = spawn_sh(c.script);
    auto out = child.take_stdout(), err = child.take_stderr();
    EXPECT_EQ(read_all(out), c.out) << c.script;
    EXPECT_EQ(read_all(err), c.err) << c.script;
    EXPECT_EQ(child.wait(), c.status) << c.script;
    EXPECT_TRUE(child.reaped());
  }
}

TEST(ChildProcess, NoDescriptorAboveTwoReachesTheChild) {
  // Descriptors opened without close-on-exec, as Asio's sockets are.
  int leaky_file = ::open("/dev/null", O_RDONLY);
  int leaky_sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky_file, 3);
  ASSERT_GE(leaky_sock, 3);
  std::error_code ec;
  FdPair sp = make_socketpair(ec);
  ASSERT_FALSE(ec);
  // The child's stdin/stdout is one end of a socketpair, as a ProxyCommand gets it.
  // ls lists its own descriptors: 0-2 and the one it reads the listing with,
  // which takes the lowest free number (3) unless something leaked.
  SpawnOptions o{{"ls", "/proc/self/fd"},
                 ChildStdio::from_fd(sp.second.get()), ChildStdio::from_fd(sp.second.get()),
                 ChildStdio::null(), false};
  auto c = ChildProcess::spawn(o, ec);
  ASSERT_FALSE(ec);
  sp.second.reset();
  EXPECT_EQ(read_all(sp.first), "0\n1\n2\n3\n");
  EXPECT_EQ(c.wait(), (ExitStatus{0, 0}));
  ::close(leaky_file);
  ::close(leaky_sock);
}

TEST(ChildProcess, MissingProgramIsEnoentAndIsNotSearchedOutsidePath) {
  std::error_code ec;
  SpawnOptions o{{"vorn-no-such-program-xyz"}, {}, {}, {}, false};
  auto c = ChildProcess::spawn(o, ec);
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_FALSE(c.valid());
  // A program in the current folder is not found by bare name (only PATH is searched).
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string planted = std::string(cwd) + "/vorn-planted-test-prog";
  {
    std::ofstream f(planted);
    f << "#!/bin/sh\nexit 0\n";
  }
  ::chmod(planted.c_str(), 0755);
  SpawnOptions p{{"vorn-planted-test-prog"}, {}, {}, {}, false};
  c = ChildProcess::spawn(p, ec);
  EXPECT_EQ(ec.value(), ENOENT);
  ::unlink(planted.c_str());
}

TEST(ChildProcess, DroppedChildTakesItsGroupAlongAndLeavesNoZombie) {
  auto child = spawn_sh("sleep 30 & echo $!; wait", ChildStdio::pipe(), ChildStdio::null());
  auto out = child.take_stdout();
  std::string line;
  char ch;
  while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  pid_t grandchild = std::stoi(line);
  pid_t pid = child.pid();
  // Alive, in whatever state a busy machine shows it (D for a moment, too).
  const char before = proc_state(pid);
  EXPECT_TRUE(before != 0 && before != 'Z' && before != 'X') << "state " << before;
  child = ChildProcess();  // dropped while running
  // The bounds only end a failing wait; a loaded machine may take seconds.
  EXPECT_TRUE(gone_within(pid, 30s)) << "child left behind or a zombie";
  // The grandchild is not ours to reap; it must at least be dead.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (proc_state(grandchild) != 0 && proc_state(grandchild) != 'Z' &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  char s = proc_state(grandchild);
  EXPECT_TRUE(s == 0 || s == 'Z') << "grandchild still running: " << s;
}

TEST(ChildProcess, ChildIgnoringTermIsKilledAfterGrace) {
  // The child says when TERM reached it and lives on; its group's sleep dies of the
  // TERM, so the shell takes the signal at once rather than after the sleep.
  auto child = spawn_sh("trap 'echo term' TERM; echo ready; while :; do sleep 1; done",
                        ChildStdio::pipe(), ChildStdio::null());
  auto out = child.take_stdout();
  auto next_line = [&] {
    std::string line;
    char ch;
    while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  };
  ASSERT_EQ(next_line(), "ready");
  pid_t pid = child.pid();
  child = ChildProcess();
  // The line is written by the child after TERM arrived, however late this thread reads
  // it: a KILL sent with the TERM would have ended the child before it could.
  EXPECT_EQ(next_line(), "term") << "killed before its grace time";
  // Bounded only to end a failing wait: a loaded machine may reap late.
  EXPECT_TRUE(gone_within(pid, std::chrono::milliseconds(ChildProcess::kKillGraceMs) + 30s));
}

TEST(ChildProcess, AsioWaitReapsAndHonoursCancellation) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto quick = spawn_sh("exit 7", ChildStdio::null(), ChildStdio::null());
  auto slow = spawn_sh("sleep 30", ChildStdio::null(), ChildStdio::null());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await wait_exit(quick);
        EXPECT_TRUE(r.ok());
        if (r) {
          EXPECT_EQ(*r, (ExitStatus{7, 0}));
        }
        asio::steady_timer t(io, 50ms);
        auto either = co_await (wait_exit(slow) || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(either.index(), 1u);
        slow.signal_group(SIGTERM);
        auto r2 = co_await wait_exit(slow);
        EXPECT_TRUE(r2.ok());
        if (r2) {
          EXPECT_EQ(*r2, (ExitStatus{-1, SIGTERM}));
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(quick.reaped());
  EXPECT_TRUE(slow.reaped());
}

}  // namespace
}  // namespace vorn::os
