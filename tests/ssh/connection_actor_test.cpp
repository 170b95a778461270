// The descriptor a session hands to libssh: whoever holds it last closes it, once,
// however the session ends, and a number libssh has given up is no longer the
// session's. The server is the far end of a socketpair the test holds, so each end
// comes at a step the test chooses.

#include "engine/ssh/connection_actor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/ipc/config_record.hpp"
#include "engine/ssh/algorithms.hpp"
#include "env/test_workers.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// What /proc shows descriptor `fd` to be ("socket:[4711]").
std::string link_of(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// The descriptors of this process that name `link`.
std::vector<int> numbers_of(const std::string& link) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    if (fs::read_symlink(e.path(), rec) == link) out.push_back(std::stoi(e.path().filename()));
  }
  return out;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The peer's bytes up to the end of the stream, or up to and with the first "\n" when
// `line`. A guard against a hang only: the session ends the stream without a wait.
std::string read_peer(int fd, bool line) {
  std::string got;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) {
      ADD_FAILURE() << "the peer saw neither bytes nor an end";
      return got;
    }
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return got;
    got += c;
    if (line && c == '\n') return got;
  }
}

asio::awaitable<void> call(std::function<void()> f) {
  f();
  co_return;
}

// Runs `f` on the session's strand and waits for it.
void on_strand_now(SshSession& s, std::function<void()> f) {
  asio::co_spawn(s.strand(), call(std::move(f)), asio::use_future).get();
}

asio::awaitable<int> run_handshake(SshSession* s, std::string* first_bytes) {
  co_return co_await s->handshake(first_bytes);
}

enum class End {
  kReleased,          // let go of before any handshake
  kShutDown,          // shut down before any handshake, while still held
  kGoneBefore,        // the peer hung up before libssh's first call
  kHangsUp,           // the peer hangs up after libssh's identification line
  kShutDownSpeaking,  // shut down, while held, after libssh's identification line
};

struct EndCase {
  const char* name;
  End end;
  bool tap;  // the handshake records the first bytes, as a direct connection's does
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SessionEnd : public ::testing::TestWithParam<EndCase> {};

// Every way a session ends leaves none of its descriptors of the connection open,
// and the peer sees the end as soon as the session has ended, also while something
// still holds it. When libssh closes its descriptor as the session ends, the number
// is taken at once, in the close listener, by a descriptor of the very same socket,
// which no look at the number could tell from the session's own: the session leaves
// it alone then, and after the session is gone it is still open.
TEST_P(SessionEnd, ClosesItsDescriptorsOnceAndLeavesATakenNumberAlone) {
  const EndCase& c = GetParam();
  TestWorkers workers(2);
  Config settings;
  auto config = base_client_config(settings, default_algorithm_lists({}, false, false));
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  const int number = sp[0];
  const int peer = sp[1];
  const std::string socket = link_of(number);
  // Another owner's descriptor of the same socket, to take the number with. Only
  // where the peer is gone anyway: while it is open, so is the connection.
  const bool takes = c.end == End::kGoneBefore;
  const int other = takes ? ::fcntl(number, F_DUPFD_CLOEXEC, 0) : -1;
  if (takes) {
    ASSERT_GE(other, 0);
    ::close(peer);
  }

  auto made = SshSession::create(workers.io().get_executor(), os::UniqueFd(number), *config,
                                 "127.0.0.1", 22, "vorntest", nullptr);
  ASSERT_TRUE(made.ok()) << made.error().message;
  std::shared_ptr<SshSession> session = std::move(made).value();
  SshSession* s = session.get();
  int taken = -1;
  on_strand_now(*s, [s, number, other, &taken] {
    s->set_close_listener([number, other, &taken] {
      if (other < 0 || is_open(number)) return;  // still libssh's
      taken = ::fcntl(other, F_DUPFD_CLOEXEC, number);
      EXPECT_EQ(taken, number) << "the number libssh gave up was not free";
    });
  });

  std::string first_bytes;
  std::future<int> handshake;
  if (c.end != End::kReleased && c.end != End::kShutDown) {
    handshake = asio::co_spawn(s->strand(), run_handshake(s, c.tap ? &first_bytes : nullptr),
                               asio::use_future);
  }
  if (c.end == End::kHangsUp || c.end == End::kShutDownSpeaking) {
    // Held here: libssh has taken the descriptor and written through it.
    EXPECT_EQ(read_peer(peer, true).rfind("SSH-2.0-libssh", 0), 0u);
  }
  if (c.end == End::kHangsUp) ::close(peer);
  if (c.end == End::kShutDown || c.end == End::kShutDownSpeaking) {
    on_strand_now(*s, [s] { s->shut_down(std::nullopt); });
    EXPECT_TRUE(s->closed());
    // The session is still held, and the connection has ended all the same.
    read_peer(peer, false);
  }
  if (handshake.valid()) {
    EXPECT_NE(handshake.get(), SSH_OK);
  }
  EXPECT_EQ(s->closed(), c.end != End::kReleased);

  session.reset();
  if (takes) {
    ASSERT_EQ(taken, number);
    EXPECT_TRUE(is_open(taken)) << "the session closed a number it had given up";
    EXPECT_EQ(link_of(taken), socket);
  } else {
    EXPECT_EQ(taken, -1);
  }
  std::vector<int> left = numbers_of(socket);
  std::vector<int> expected;
  if (other >= 0) expected.push_back(other);
  if (taken >= 0) expected.push_back(taken);
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected) << "descriptors of the connection left open";
  if (c.end == End::kReleased) read_peer(peer, false);
  for (int fd : expected) ::close(fd);
  if (!takes && c.end != End::kHangsUp) ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, SessionEnd,
    ::testing::Values(EndCase{"ReleasedBeforeTheHandshake", End::kReleased, false},
                      EndCase{"ShutDownBeforeTheHandshake", End::kShutDown, false},
                      EndCase{"PeerGoneBeforeTheFirstCall", End::kGoneBefore, false},
                      EndCase{"TappedPeerGoneBeforeTheFirstCall", End::kGoneBefore, true},
                      EndCase{"PeerHangsUpAfterTheBanner", End::kHangsUp, false},
                      EndCase{"TappedPeerHangsUpAfterTheBanner", End::kHangsUp, true},
                      EndCase{"ShutDownWhileHeldAfterTheBanner", End::kShutDownSpeaking, false},
                      EndCase{"TappedShutDownWhileHeldAfterTheBanner", End::kShutDownSpeaking,
                              true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::test
