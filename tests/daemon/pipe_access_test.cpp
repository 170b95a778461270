// Who may use the pipe, and what a daemon at capacity or a silent client gets.

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "client/client_round_trip.hpp"
#include "core/version.hpp"
#include "daemon/daemon_fixture.hpp"
#include "engine/daemon/pipe.hpp"
#include "harness/process_run.hpp"
#include "os/local_socket.hpp"
#include "support/fork.hpp"
#include "support/scoped_env.hpp"

namespace vorn::test {
namespace {

const char* kOtherUser = "vorntest";

std::optional<passwd> other_user() {
  passwd* pw = ::getpwnam(kOtherUser);
  if (pw == nullptr || ::geteuid() != 0) return std::nullopt;
  return *pw;
}

// A process stopped (SIGSTOP) for as long as the object holds it, and let go on at the
// latest when the object goes.
class HeldProcess {
 public:
  explicit HeldProcess(pid_t pid) : pid_(pid) {
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
  }
  ~HeldProcess() { release(); }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  /// Waits until every thread of the process has stopped: nothing of it runs on.
  bool held() const {
    for (int i = 0; i < 6000 && pid_ > 0; ++i) {
      if (all_threads_stopped()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void release() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  bool all_threads_stopped() const {
    std::error_code ec;
    bool any = false;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      const std::string stat = read_file(task.path() / "stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') {
        return false;
      }
      any = true;
    }
    return any;
  }
  pid_t pid_;
};

// Notices a file read through (opened for reading and closed again) from now on.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ReadWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  /// True once the file has been read; false when it was not within a minute (a guard
  /// against a hang, not a time limit).
  bool wait() const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 60'000) == 1;
  }

 private:
  int fd_;
};

#define REQUIRE_OTHER_USER(pw)                                                               \
  auto pw = other_user();                                                                    \
  if (!pw) {                                                                                 \
    if (in_ci()) FAIL() << "needs root and the test user " << kOtherUser << " (scripts/setup)"; \
    GTEST_SKIP() << "needs root and the test user " << kOtherUser;                           \
  }

os::UniqueFd raw_connect(const DataHome& home) {
  std::error_code ec;
  os::UniqueFd fd = os::connect_local_socket(pipe_path(home), ec);
  EXPECT_FALSE(ec) << ec.message();
  os::set_nonblocking(fd.get(), false, ec);
  return fd;
}

// Everything the daemon sends until it closes.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Connections that send nothing are counted apart from requests (256 of
// them held every request permit, and every command failed BUSY at once): when they
// are many, one more silent one is turned away unread, and a client that sends its
// request is still served.
TEST_F(DaemonTest, SilentConnectionsKeepNoRequestOut) {
  ClientContext ctx = context(home_);
  ASSERT_TRUE(request(ctx, "ping").ok());
  std::vector<os::UniqueFd> silent;
  for (int i = 0; i < 256; ++i) silent.push_back(raw_connect(home_));
  os::UniqueFd extra = raw_connect(home_);
  // Refused without a byte of ours being read.
  EXPECT_EQ(read_to_end(extra.get()),
            "{\"error\":{\"code\":\"BUSY\",\"message\":\"daemon request capacity exhausted; "
            "request was not dispatched\"}}\n");
  Result<json::Value> pong = request(ctx, "ping");
  ASSERT_TRUE(pong.ok()) << outcome_text(pong);
}

// Stands in for a daemon at capacity: each of the first `refusals` clients is told
// BUSY without being read and disconnected; before the last answer the socket's name
// goes, so that the client's next try finds no daemon and starts the real one.
class FullDaemon {
 public:
  FullDaemon(const DataHome& home, int refusals) : path_(pipe_path(home)) {
    std::error_code ec;
    listener_ = os::listen_local_socket(path_, 8, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(::fcntl(listener_.get(), F_SETFL, 0), 0);  // the accepts below wait
    thread_ = std::thread([this, refusals] {
      const std::string answer =
          "{\"error\":{\"code\":\"BUSY\",\"message\":\"daemon request capacity exhausted; "
          "request was not dispatched\"}}\n";
      for (int i = 0; i < refusals; ++i) {
        os::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
        if (!conn) return;  // the test is over
        if (i + 1 == refusals) ::unlink(path_.c_str());
        [[maybe_unused]] auto n = ::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~FullDaemon() {
    // Wakes the accept of a client that did not come back.
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  std::string path_;
  os::UniqueFd listener_;
  std::thread thread_;
};

// A request turned away unread for capacity is sent again, and is served once there
// is room (here: by the daemon started after the full one went). A refusal that
// comes while a request larger than the socket's buffer is still being written is
// reported as the refusal, not as the broken pipe.
TEST_F(DaemonTest, ARequestTurnedAwayForCapacityIsSentAgain) {
  FullDaemon full(home_, 3);
  Request big;
  big.params = req::FileWrite{"web1", "/tmp/f", std::string(4 << 20, 'A')};
  auto refused = run_async(ipc_round_trip(home_, big, false));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error.message,
            "daemon request capacity exhausted; request was not dispatched");

  ClientContext ctx = context(home_);
  Result<json::Value> pong = request(ctx, "ping");
  ASSERT_TRUE(pong.ok()) << outcome_text(pong);
  EXPECT_GT(daemon_pid(home_), 0);
}

TEST_F(DaemonTest, SilentClientTimesOutAfter15Seconds) {
  ClientContext ctx = context(home_);
  ASSERT_TRUE(request(ctx, "ping").ok());
  os::UniqueFd silent = raw_connect(home_);
  EXPECT_EQ(read_to_end(silent.get()),
            "{\"error\":{\"code\":\"TIMEOUT\",\"message\":\"daemon request read timed out\"}}\n");
}

// The read limit is for silence, not for the whole line: a request that keeps
// arriving is read to its end however long it takes (a 60 MB file write
// came near the 15 s). Here a ping comes a few bytes a second for longer than that.
TEST_F(DaemonTest, ARequestArrivingSlowlyButSteadilyIsServed) {
  ClientContext ctx = context(home_);
  ASSERT_TRUE(request(ctx, "ping").ok());
  const std::string line = "{\"token\":\"" + read_file(home_.daemon_token_path()) +
                           "\",\"version\":\"" + build_version() +
                           "\",\"client_pid\":1,\"request\":{\"method\":\"ping\"}}\n";
  constexpr std::size_t kPieces = 20;  // one a second: 20 s in all
  os::UniqueFd conn = raw_connect(home_);
  const std::size_t piece = (line.size() + kPieces - 1) / kPieces;
  for (std::size_t at = 0; at < line.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string part = line.substr(at, piece);
    ASSERT_EQ(::send(conn.get(), part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
  }
  const std::string reply = read_to_end(conn.get());
  EXPECT_TRUE(reply.starts_with("{\"result\":{\"pong\":true,")) << reply;
}

TEST_F(DaemonTest, WrongTokenIsRefusedAndRetriedByTheClient) {
  ClientContext ctx = context(home_);
  ASSERT_TRUE(request(ctx, "ping").ok());
  os::UniqueFd conn = raw_connect(home_);
  std::string line = "{\"token\":\"" + std::string(32, 'a') + "\",\"version\":\"x\"}\n";
  ASSERT_EQ(::write(conn.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(read_to_end(conn.get()),
            "{\"error\":{\"code\":\"DAEMON\",\"message\":\"invalid daemon token\"}}\n");
  // A token file that does not match the daemon (a daemon replaced meanwhile) is read
  // again on every retry: once it is right again the request goes through. The daemon
  // is held while the wrong token stands, so it answers the request sent with it only
  // once the token is right again, and never takes its home for replaced.
  const std::string token = read_file(home_.daemon_token_path());
  const pid_t pid = daemon_pid(home_);
  HeldProcess stopped(pid);
  ASSERT_TRUE(stopped.held());
  write_file(home_.daemon_token_path(), std::string(32, 'b'));
  ReadWatch reads(home_.daemon_token_path());
  auto pong = std::async(std::launch::async, [&] { return request(ctx, "ping"); });
  ASSERT_TRUE(reads.wait()) << "the client did not read the token";
  write_file(home_.daemon_token_path(), token);
  stopped.release();
  auto answer = pong.get();
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(daemon_pid(home_), pid) << "answered by a daemon started anew, not by a retry";
}

// A request line with the daemon's token that does not decode is the client's fault,
// whatever is wrong with it: bytes that are no UTF-8 included (they were INTERNAL).
TEST_F(DaemonTest, UndecodableRequestsAreTheClientsFault) {
  ClientContext ctx = context(home_);
  ASSERT_TRUE(request(ctx, "ping").ok());
  const std::string head = "{\"token\":\"" + read_file(home_.daemon_token_path()) + "\"," +
                           "\"version\":\"" + build_version() + "\",";
  const std::string pid = "\"client_pid\":1,";
  const std::string ping = "\"request\":{\"method\":\"ping\"}";
  auto column = [](const std::string& before) { return std::to_string(before.size() + 1); };
  struct Case {
    std::string line;
    std::string message;
  };
  const std::string in_string = head + pid + ping + ",\"x\":\"";
  const std::string outside = head + pid;
  const std::string no_pid = head + ping + "}";
  const Case cases[] = {
      {in_string + "\xC3\"}",
       "bad request: IPC message is not UTF-8 at line 1 column " + column(in_string)},
      {outside + "\xFF" + ping + "}",
       "bad request: IPC message is not UTF-8 at line 1 column " + column(outside)},
      // A failure of another kind, for comparison.
      {no_pid,
       "bad request: missing field `client_pid` at line 1 column " + std::to_string(no_pid.size())},
  };
  for (const Case& c : cases) {
    os::UniqueFd conn = raw_connect(home_);
    const std::string line = c.line + "\n";
    ASSERT_EQ(::send(conn.get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_to_end(conn.get()),
              "{\"error\":{\"code\":\"USAGE\",\"message\":\"" + c.message + "\"}}\n")
        << c.line;
  }
}

TEST_F(DaemonTest, AnotherUidsConnectionIsClosedUnread) {
  REQUIRE_OTHER_USER(pw);
  ClientContext ctx = context(home_);
  ASSERT_TRUE(request(ctx, "ping").ok());
  // Open the way for the other account so that only the daemon's own check stands.
  std::string path = pipe_path(home_);
  std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  std::string line = read_file(home_.daemon_token_path());
  std::string got = run_in_child([&]() -> std::string {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) return "setuid failed";
    std::error_code ec;
    os::UniqueFd fd = os::connect_local_socket(path, ec);
    if (ec) return "connect: " + ec.message();
    os::set_nonblocking(fd.get(), false, ec);
    std::string envelope = "{\"token\":\"" + line +
                           "\",\"version\":\"v\",\"client_pid\":1,"
                           "\"request\":{\"method\":\"ping\"}}\n";
    [[maybe_unused]] auto n = ::send(fd.get(), envelope.data(), envelope.size(), MSG_NOSIGNAL);
    return "reply:" + read_to_end(fd.get());
  });
  ::chmod(dir.c_str(), 0700);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(got, "reply:");
}

// Another account that makes the shared socket folder first keeps a user out of it
// (the victim then had no daemon at all, and the hint did not help). The
// refusal names what does help; a login's own runtime folder is used instead when
// there is one, and a client without it still finds that daemon.
TEST_F(DaemonTest, ForeignSharedSocketFolderIsRefusedAndTheRuntimeFolderServes) {
  REQUIRE_OTHER_USER(pw);
  TempDir base;
  ::chmod(base.str().c_str(), 0755);
  ScopedEnv env("VORN_TEST_SOCKET_BASE", base.str().c_str());
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  std::string dir = os::shared_socket_dir();
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string hint = "remove " + dir +
                           " (vorn makes it anew; if another account owns it, that account or an "
                           "administrator has to), or run vorn with --no-daemon";
  ClientContext ctx = context(home_);
  auto r = request(ctx, "ping");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kDaemon,
                             dir + " is not a folder of ours (owner uid " +
                                 std::to_string(pw->pw_uid) + ", mode 700); refusing to use it",
                             hint));
  EXPECT_EQ(daemon_pid(home_), 0);
  for (const auto& e : std::filesystem::directory_iterator(home_.run_dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("vorn-daemon-")) << e.path();
  }
  // A folder of ours that others may enter is refused the same way.
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto wide = request(ctx, "ping");
  ASSERT_FALSE(wide.ok());
  EXPECT_NE(wide.error().message.find("mode 755"), std::string::npos) << wide.error().message;
  EXPECT_EQ(wide.error().hint, hint);
  ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);

  // With a runtime folder of the user's own, the daemon listens there.
  TempDir runtime;
  {
    ScopedEnv with_runtime("XDG_RUNTIME_DIR", runtime.str().c_str());
    auto pong = request(ctx, "ping");
    ASSERT_TRUE(pong.ok()) << outcome_text(pong);
    EXPECT_EQ(recorded_pipe_path(home_), runtime.str() + "/vorn/" + pipe_name(home_));
  }
  // A client without it (cron, CI) is served by that same daemon.
  auto again = request(ctx, "ping");
  ASSERT_TRUE(again.ok()) << outcome_text(again);
  EXPECT_EQ(*again->find("pid"), json::Value(static_cast<std::uint64_t>(daemon_pid(home_))));
}

// The daemon records where it listens, and clients of other environments find it
// there: one home, one daemon, whichever folder each environment would choose. A
// home copied with its run folder does not reach the daemon of the original.
TEST_F(DaemonTest, ClientsOfAnotherEnvironmentFindTheRunningDaemon) {
  TempDir runtime;
  ::chmod(runtime.str().c_str(), 0700);
  ClientContext ctx = context(home_);
  std::uint64_t pid = 0;
  {
    ScopedEnv with_runtime("XDG_RUNTIME_DIR", runtime.str().c_str());
    auto pong = request(ctx, "ping");
    ASSERT_TRUE(pong.ok()) << outcome_text(pong);
    pid = pong->find("pid")->as_u64();
  }
  EXPECT_EQ(read_file(home_.daemon_address_path()), runtime.str() + "/vorn/" + pipe_name(home_));
  for (const char* runtime_dir : {"", "relative/run", "/nonexistent/run"}) {
    ScopedEnv other("XDG_RUNTIME_DIR", runtime_dir);
    auto pong = request(ctx, "ping");
    ASSERT_TRUE(pong.ok()) << runtime_dir << ": " << outcome_text(pong);
    EXPECT_EQ(pong->find("pid")->as_u64(), pid) << runtime_dir;
  }
  EXPECT_EQ(daemon_pid(home_), static_cast<pid_t>(pid));

  DataHome copy = make_home("copy");
  write_file(copy.daemon_address_path(), read_file(home_.daemon_address_path()));
  write_file(copy.daemon_token_path(), read_file(home_.daemon_token_path()));
  ClientContext copy_ctx = context(copy);
  auto own = request(copy_ctx, "ping");
  ASSERT_TRUE(own.ok()) << outcome_text(own);
  EXPECT_NE(own->find("pid")->as_u64(), pid);
}

TEST_F(DaemonTest, SocketOfAnotherAccountIsNotTalkedTo) {
  REQUIRE_OTHER_USER(pw);
  TempDir base;
  ::chmod(base.str().c_str(), 0755);
  ScopedEnv env("VORN_TEST_SOCKET_BASE", base.str().c_str());
  os::SocketDirProblem problem;
  std::error_code ec;
  os::ensure_socket_dir(os::socket_dir(pipe_name(home_).size()), problem, ec);
  ASSERT_FALSE(ec);
  // The other account listens in a folder of its own; the socket is then moved to the
  // home's name, keeping its listener.
  TempDir theirs;
  ::chmod(theirs.str().c_str(), 0777);
  std::string their_path = theirs.str() + "/s";
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    ::close(ready[0]);
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) _exit(1);
    std::error_code cec;
    os::UniqueFd l = os::listen_local_socket(their_path, 4, cec);
    char c = cec ? 'n' : 'y';
    [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
    [[maybe_unused]] auto r = ::read(hold[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ASSERT_EQ(::rename(their_path.c_str(), pipe_path(home_).c_str()), 0);
  ClientContext ctx = context(home_);
  auto r = request(ctx, "ping");
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the vorn daemon pipe was created by another account (uid " +
                                   std::to_string(pw->pw_uid) + "); refusing to talk to it");
  EXPECT_EQ(daemon_pid(home_), 0);
  for (int fd : {ready[0], ready[1], hold[0]}) ::close(fd);
}

}  // namespace
}  // namespace vorn::test
