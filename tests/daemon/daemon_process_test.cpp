// The built vorn as daemon, started on demand by the client library.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/client_round_trip.hpp"
#include "client/daemon_spawn.hpp"
#include "core/random_id.hpp"
#include "core/version.hpp"
#include "daemon/daemon_fixture.hpp"
#include "engine/daemon/pipe.hpp"
#include "engine/daemon/run_daemon.hpp"
#include "harness/process_run.hpp"
#include "os/file.hpp"
#include "os/local_socket.hpp"
#include "support/eventually.hpp"
#include "support/held_lock.hpp"

namespace vorn::test {
namespace {

std::uint64_t pid_of(const json::Value& v) {
  const json::Value* p = v.find("pid");
  return p && p->is_u64() ? p->as_u64() : 0;
}

std::set<std::string> fd_targets(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char buf[256];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
    if (n > 0) out.insert(std::string(e->d_name) + "=" + std::string(buf, n));
  }
  closedir(d);
  return out;
}

// A ping through the client library in a client process of its own: "pid N" of the
// daemon that answered, or the error.
std::string ping_in_client_process(const DataHome& home) {
  std::string outcome = in_client_process(home, "ping");
  if (!outcome.starts_with("ok ")) return outcome;
  return "pid " + outcome.substr(3, outcome.find(' ', 3) - 3);
}

std::string pid_text(pid_t pid) { return "pid " + std::to_string(pid); }

TEST_F(DaemonTest, AutostartFromAnEmptyHome) {
  // A descriptor the client holds without close-on-exec must not reach the daemon.
  std::string outcome = in_client_process(home_, "ping", true);
  pid_t pid = daemon_pid(home_);
  EXPECT_EQ(outcome, "ok " + std::to_string(pid) + " " + build_version());

  std::string token = read_file(home_.daemon_token_path());
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of(kIdAlphabet), std::string::npos);
  EXPECT_EQ(read_file(home_.daemon_pid_path()), std::to_string(pid));
  // Started from the copy of this build in run/.
  char exe[512];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(exe, n), home_.run_dir() + "/" + daemon_copy_name());

  auto started = events_named(home_, "client_daemon_start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(*started[0].find("ok"), json::Value(true));

  const std::string leaked = read_file(home_.root + "/leaked-fd");
  ASSERT_TRUE(leaked.starts_with("pipe:")) << leaked;
  for (const std::string& fd : fd_targets(pid)) {
    std::string target = fd.substr(fd.find('=') + 1);
    if (fd.starts_with("0=") || fd.starts_with("1=") || fd.starts_with("2=")) {
      EXPECT_EQ(target, "/dev/null") << fd;
    }
    EXPECT_NE(target, leaked) << fd;
  }
}

// Every first client starts a daemon of its own and all but one lose. Eight
// race as well as more would; each start of this build costs about half a
// second of CPU, and sixteen of them on two busy cores outlasted the clients'
// 10 s wait for an answer.
TEST_F(DaemonTest, EightFirstClientsGiveOneDaemon) {
  std::vector<std::future<Result<json::Value>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      ClientContext ctx = context(home_);
      return run_async(client_request(ctx, unit_request("ping")));
    }));
  }
  std::set<std::uint64_t> pids;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok()) << r.error().message;
    pids.insert(pid_of(*r));
  }
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_EQ(*pids.begin(), static_cast<std::uint64_t>(daemon_pid(home_)));
}

TEST_F(DaemonTest, AClientRecoversAfterTheDaemonWasKilled) {
  ASSERT_TRUE(ping_in_client_process(home_).starts_with("pid ")) << read_file(home_.daemon_log_path());
  pid_t old = daemon_pid(home_);
  ASSERT_GT(old, 0);
  std::string old_token = read_file(home_.daemon_token_path());
  kill_and_wait(old);
  // What the killed daemon left: its socket, token and pid files.
  EXPECT_TRUE(os::file_identity(pipe_path(home_)).has_value());
  EXPECT_EQ(read_file(home_.daemon_token_path()), old_token);
  EXPECT_EQ(daemon_pid(home_), old);

  std::string outcome = ping_in_client_process(home_);
  pid_t now = daemon_pid(home_);
  EXPECT_NE(now, old);
  EXPECT_EQ(outcome, pid_text(now));
  EXPECT_NE(read_file(home_.daemon_token_path()), old_token);
  auto started = events_named(home_, "client_daemon_start");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(*started[1].find("ok"), json::Value(true));
}

// What a stopping daemon has let go of, read in the reverse of the order it lets go:
// whatever a read finds released, everything read after it must find released too. The
// lock goes last, after the program's closing event (its last write into the home).
struct StopState {
  bool lock_free = false, closed = false, logged = false, pid_gone = false, token_gone = false,
       socket_gone = false;
  std::string text() const {
    return fmt::format("lock_free={} closed={} logged={} pid_gone={} token_gone={} socket_gone={}",
                       lock_free, closed, logged, pid_gone, token_gone, socket_gone);
  }
};

StopState read_stop_state(const DataHome& home, pid_t daemon) {
  StopState s;
  std::error_code ec;
  os::File lock = os::File::open_read_write(home.run_dir() + "/daemon.lock", ec);
  s.lock_free = !ec && lock.try_lock_exclusive(ec);
  lock.close(ec);
  for (const json::Value& e : events_named(home, "cli")) {
    const json::Value* pid = e.find("pid");
    s.closed = s.closed || (pid != nullptr && pid->is_u64() &&
                            pid->as_u64() == static_cast<std::uint64_t>(daemon));
  }
  s.logged = read_file(home.daemon_log_path()).ends_with("daemon stopped\n");
  s.pid_gone = !std::filesystem::exists(home.daemon_pid_path());
  s.token_gone = !std::filesystem::exists(home.daemon_token_path());
  s.socket_gone = !os::file_identity(pipe_path(home)).has_value();
  return s;
}

TEST_F(DaemonTest, StopClosesThePipeFirstAndReleasesTheLockLast) {
  ASSERT_TRUE(ping_in_client_process(home_).starts_with("pid "));
  pid_t old = daemon_pid(home_);
  auto bye = std::async(std::launch::async, [&] {
    return run_async(ipc_round_trip(home_, unit_request("shutdown"), false)).ok();
  });
  std::vector<std::string> seen;
  for (;;) {
    StopState s = read_stop_state(home_, old);
    if (seen.empty() || seen.back() != s.text()) seen.push_back(s.text());
    bool in_order = (!s.lock_free || s.closed) && (!s.closed || s.logged) &&
                    (!s.logged || s.pid_gone) && (!s.pid_gone || s.token_gone) &&
                    (!s.token_gone || s.socket_gone);
    ASSERT_TRUE(in_order) << fmt::format("{}", fmt::join(seen, "\n"));
    if (s.lock_free) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(bye.get());
  wait_gone(old);

  // A client that arrives while the daemon stops finds no pipe and starts the next
  // daemon, which takes over once the old one has let go of the home.
  ASSERT_TRUE(ping_in_client_process(home_).starts_with("pid "));
  old = daemon_pid(home_);
  bye = std::async(std::launch::async, [&] {
    return run_async(ipc_round_trip(home_, unit_request("shutdown"), false)).ok();
  });
  while (os::file_identity(pipe_path(home_))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string outcome = ping_in_client_process(home_);
  EXPECT_TRUE(bye.get());
  wait_gone(old);
  pid_t now = daemon_pid(home_);
  EXPECT_NE(now, old);
  EXPECT_EQ(outcome, pid_text(now));
  // The old daemon's clean-up left the new one's run files alone.
  ClientContext ctx = context(home_);
  auto again = request(ctx, "ping");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(pid_of(*again), static_cast<std::uint64_t>(now));
}

// What a stopping daemon tells the clients still queued on its listener, whether or
// not their request went out before it looked.
TEST_F(DaemonTest, StopAnswersQueuedClientsThatTheirRequestWasNotRun) {
  const std::string path = dir_.str() + "/queued.sock";
  std::error_code ec;
  os::UniqueFd listener = os::listen_local_socket(path, 8, ec);
  ASSERT_FALSE(ec) << ec.message();
  os::UniqueFd sent = os::connect_local_socket(path, ec);
  ASSERT_FALSE(ec);
  os::UniqueFd silent = os::connect_local_socket(path, ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(::write(sent.get(), "{}\n", 3), 3);
  auto refuse = [](int fd) -> asio::awaitable<bool> {
    co_await refuse_queued_clients(fd);
    co_return true;
  };
  ASSERT_TRUE(run_async(refuse(listener.get())));

  // The second client writes only now, into a connection already answered and closed:
  // the write fails, and the answer is still there to read.
  EXPECT_EQ(::write(silent.get(), "{}\n", 3), -1);
  const std::string answer =
      R"({"error":{"code":"BUSY","message":"daemon is stopping; request was not dispatched"}})"
      "\n";
  for (int fd : {sent.get(), silent.get()}) {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, answer) << fd;
  }
}

// A daemon that takes no connection (stuck, not stopped: its listener is there and the
// system queues connections for it) gives its clients an answer all the same: once a
// connection of the client's own goes unanswered, the request ends naming the process
// that holds the home's daemon lock. Before, the client waited for as long as the
// daemon took nothing.
TEST_F(DaemonTest, ADaemonThatTakesNoConnectionIsNamedByItsClients) {
  std::error_code ec;
  os::UniqueFd listener = os::listen_local_socket(pipe_path(home_), 8, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The stuck daemon: it holds the home's lock and never accepts, all along.
  HeldLock daemon(home_.daemon_lock_path());
  ClientContext ctx = context(home_);
  auto asking = std::async(std::launch::async, [&] { return request(ctx, "daemon_status"); });
  ASSERT_EQ(asking.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "the request waited on";
  const auto answer = asking.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().code, ErrorCode::kDaemon);
  EXPECT_EQ(answer.error().message,
            "the daemon (pid " + std::to_string(daemon.pid()) +
                ") does not answer: no reply came, and a new connection to it got none within 10s");
  EXPECT_TRUE(is_daemon_not_answering_error(answer.error()));
  EXPECT_EQ(daemon_pid(home_), 0);  // no daemon was started beside it
}

// A request refused unrun by a daemon on its way out is sent again to the next one.
TEST_F(DaemonTest, ARequestRefusedByAStoppingDaemonIsServedByTheNext) {
  const std::string path = pipe_path(home_);
  std::error_code ec;
  os::UniqueFd listener = os::listen_local_socket(path, 8, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(::fcntl(listener.get(), F_SETFL, 0), 0);  // the accept below waits
  // Stands in for the old daemon: answers one request as a stopping daemon does, then
  // goes.
  std::thread stopping([&] {
    os::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    char buf[4096];
    std::string line;
    while (line.find('\n') == std::string::npos) {
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer =
        R"({"error":{"code":"BUSY","message":"daemon is stopping; request was not dispatched"}})"
        "\n";
    EXPECT_EQ(::write(conn.get(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()))
        << line;
    conn.reset();
    ::unlink(path.c_str());
    listener.reset();
  });
  ClientContext ctx = context(home_);
  auto pong = request(ctx, "ping");
  stopping.join();
  ASSERT_TRUE(pong.ok()) << outcome_text(pong);
  // Served by a daemon started for it.
  EXPECT_GT(daemon_pid(home_), 0);
  EXPECT_EQ(pid_of(*pong), static_cast<std::uint64_t>(daemon_pid(home_)));
}

// A home deleted while its daemon runs, and used again under the same path (issue
// 28: every command, `daemon stop --force` included, failed with "invalid daemon
// token" until the old daemon idled out an hour later). The old daemon notices that
// its home is gone and stops; the new home gets a daemon of its own.
TEST_F(DaemonTest, AHomeDeletedUnderItsDaemonIsUsableAgain) {
  for (bool stop_first : {true, false}) {
    ClientContext ctx = context(home_);
    auto first = request(ctx, "ping");
    ASSERT_TRUE(first.ok()) << outcome_text(first);
    const pid_t old = daemon_pid(home_);
    ASSERT_GT(old, 0);
    // As `rm -rf` would, the removal fails on a file that the daemon makes meanwhile
    // (the ping's event goes out after its answer).
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      std::filesystem::remove_all(home_.root, ec);
      return !ec;
    }));
    ASSERT_TRUE(resolve_home(home_.root).ok());

    if (stop_first) {
      // What `daemon stop` sends: not an error, whichever daemon it meets.
      auto stopped = run_async(request_running_daemon(ctx, unit_request("shutdown")));
      ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    }
    auto pong = request(ctx, "ping");
    ASSERT_TRUE(pong.ok()) << stop_first << ": " << outcome_text(pong);
    EXPECT_NE(pid_of(*pong), static_cast<std::uint64_t>(old));
    EXPECT_EQ(pid_of(*pong), static_cast<std::uint64_t>(daemon_pid(home_)));
    wait_gone(old);
    // The old daemon's stop left the new one's run files alone.
    auto again = request(ctx, "ping");
    ASSERT_TRUE(again.ok()) << outcome_text(again);
    EXPECT_EQ(pid_of(*again), pid_of(*pong));
  }
}

// What lies in a folder: each name under it, and each file's size.
std::string folder_listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    std::string name = std::filesystem::relative(e.path(), dir, ec).string();
    std::error_code size_ec;
    if (e.is_regular_file(size_ec)) name += "=" + std::to_string(e.file_size(size_ec));
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, " "));
}

// A client whose home was replaced after it started, by a home that another vorn has
// used since (its copy of the program in place, its daemon stopped), finds no daemon:
// it starts none, says why and what to do, and the new home stays as it was. Before, it
// started a daemon for the new home from the copy there, which wrote its run files, log
// and events into it.
TEST_F(DaemonTest, AClientWhoseHomeWasReplacedStartsNoDaemonForTheNewOne) {
  HeldClient client(home_, "ping");
  ASSERT_TRUE(client.held());
  ASSERT_TRUE(std::filesystem::remove_all(home_.root) > 0);
  ClientContext ctx = context(home_);
  ASSERT_TRUE(resolve_home(home_.root).ok());
  ASSERT_TRUE(request(ctx, "ping").ok());
  const pid_t other = daemon_pid(home_);
  ASSERT_TRUE(run_async(request_running_daemon(ctx, unit_request("shutdown"))).ok());
  wait_gone(other);
  const std::string used = folder_listing(home_.root);
  ASSERT_NE(used.find("run/" + daemon_copy_name() + "="), std::string::npos) << used;

  EXPECT_EQ(client.release(),
            "error DAEMON: the data home " + home_.root +
                " was removed or replaced after this vorn process started; no daemon was "
                "started for it | run the command again (restart `vorn mcp` if it serves an MCP "
                "client) to use the home that is there now");
  EXPECT_EQ(folder_listing(home_.root), used);
  EXPECT_EQ(daemon_pid(home_), 0);
}

TEST_F(DaemonTest, StartFailureEndsTheWaitWithTheLoggedReason) {
  write_file(home_.config_path(), "exec_concurrency = 0\n");
  std::string outcome = in_client_process(home_, "ping");
  EXPECT_TRUE(outcome.starts_with("error DAEMON: daemon exited at start: ")) << outcome;
  EXPECT_NE(outcome.find("exec_concurrency"), std::string::npos) << outcome;
  EXPECT_TRUE(outcome.ends_with(" | see " + home_.daemon_log_path() +
                                " or run `vorn daemon run` in the foreground to debug"))
      << outcome;
  auto started = events_named(home_, "client_daemon_start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(*started[0].find("ok"), json::Value(false));
}

// Runs the built vorn on `home`; one that waits on is given a minute, then `release`
// lets it go (an opener of a FIFO's other end, say).
ProgramRun vorn_on(const DataHome& home, std::vector<std::string> args,
                   const std::function<void()>& release = [] {}) {
  args.insert(args.begin(), {kVornExe, "--home", home.root});
  auto running = std::async(std::launch::async, [&] { return run_program(args); });
  if (running.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << fmt::format("{}: waited on", fmt::join(args, " "));
    release();
  }
  return running.get();
}

// A daemon whose home holds a FIFO in place of hosts.toml answers the request that reads
// it at once, and goes when it is stopped, by SIGTERM or by `daemon stop --force`. Before,
// that request's open of the FIFO held a thread of the daemon for good: the command
// waited on, SIGTERM left the daemon running (its stop waited for that thread), and the
// forced stop gave up with TIMEOUT "the daemon closed its pipe but had not ended".
TEST_F(DaemonTest, ADaemonWhoseHomeHoldsAFifoAnswersAndStops) {
  const std::string fifo = home_.hosts_path();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto let_go = [&] { ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK)); };
  for (const bool by_signal : {true, false}) {
    const std::string pinged = ping_in_client_process(home_);
    ASSERT_TRUE(pinged.starts_with("pid ")) << pinged;
    const pid_t daemon = daemon_pid(home_);
    const ProgramRun exec = vorn_on(home_, {"exec", "nohost", "--", "true"}, let_go);
    EXPECT_EQ(exec.exit_code, 125) << exec.err;
    EXPECT_EQ(exec.err, "error[IO]: read " + fifo + ": a FIFO, not a regular file\nhint: move " +
                            fifo +
                            " away: vorn keeps only regular files of its own there, and makes "
                            "the file again when it needs it\n");
    if (by_signal) {
      ASSERT_EQ(::kill(daemon, SIGTERM), 0);
      EXPECT_TRUE(eventually([&] { return !process_alive(daemon); })) << "SIGTERM";
    } else {
      const ProgramRun stop = vorn_on(home_, {"daemon", "stop", "--force"}, let_go);
      EXPECT_EQ(stop.exit_code, 0) << stop.err;
      EXPECT_EQ(stop.out, "daemon stopped\n");
      EXPECT_EQ(stop.err, "");
      EXPECT_TRUE(eventually([&] { return !process_alive(daemon); })) << "daemon stop --force";
    }
  }
}

// The daemon of a home that answers its stop and then does not end: it holds the home's
// lock (in a process of its own, as a daemon does), answers the status request and the
// shutdown that a forced stop sends, and closes its pipe after the shutdown; nothing
// ends it but a kill.
class NeverEndingDaemon {
 public:
  explicit NeverEndingDaemon(const DataHome& home)
      : lock_(home.daemon_lock_path()), path_(pipe_path(home)) {
    write_file(home.daemon_token_path(), "token");
    std::error_code ec;
    listener_ = os::listen_local_socket(path_, 8, ec);
    EXPECT_FALSE(ec) << ec.message();
    serving_ = std::thread([this] { serve(); });
  }
  ~NeverEndingDaemon() {
    done_ = true;
    serving_.join();
  }
  pid_t pid() const { return lock_.pid(); }

 private:
  void serve() {
    while (!done_ && listener_.get() >= 0) {
      pollfd ready{listener_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      os::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      std::string line;
      char c;
      while (::read(conn.get(), &c, 1) == 1 && c != '\n') line += c;
      std::string answer;
      if (line.find("\"daemon_status\"") != std::string::npos) {
        answer = fmt::format(
            "{{\"result\":{{\"version\":\"{}\",\"pid\":{},\"active_operations\":0,"
            "\"requests_in_flight\":0,\"sessions\":[],\"forwards\":[]}}}}\n",
            build_version(), pid());
      } else if (line.find("\"shutdown\"") != std::string::npos) {
        answer = "{\"result\":{\"stopping\":true}}\n";
        ::unlink(path_.c_str());
        listener_ = os::UniqueFd();
      }
      if (!answer.empty() && ::write(conn.get(), answer.data(), answer.size()) < 0) return;
    }
  }

  HeldLock lock_;
  std::string path_;
  os::UniqueFd listener_;
  std::atomic<bool> done_{false};
  std::thread serving_;
};

// A daemon that answers its stop but does not end (a thread of it that never returns
// holds its process up) is killed by `daemon stop --force` by its pid once the wait for
// its end is over, and the stop says so. Before, the forced stop gave up with TIMEOUT
// "the daemon closed its pipe but had not ended after 20s", and the daemon lived on.
TEST_F(DaemonTest, AForcedStopKillsADaemonThatDoesNotEndOnceAsked) {
  NeverEndingDaemon daemon(home_);
  const ProgramRun stop = vorn_on(home_, {"daemon", "stop", "--force"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon stopped\n");
  EXPECT_EQ(stop.err, "[vorn] the daemon (pid " + std::to_string(daemon.pid()) +
                          ") had not ended 20s after it was asked to stop; it was killed\n");
  EXPECT_FALSE(process_alive(daemon.pid()));
}

// Removes a bind mount when the test ends, however it ends.
struct BindMount {
  BindMount(const std::string& from, const std::string& to) : at(to) {
    mounted = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  std::string at;
  bool mounted = false;
};

// The home's folder reached through a second path (a bind mount) while its daemon runs:
// a client there is told which daemon serves the home and as what, and starts none
// beside it, `daemon status` included, and a daemon run there in the foreground names
// the one that holds the home's lock. Before, the client started a daemon that failed
// on the lock ("... is held by another process"), and `daemon status` said that no
// daemon ran.
TEST_F(DaemonTest, AHomeReachedThroughASecondPathNamesItsDaemon) {
  ASSERT_TRUE(ping_in_client_process(home_).starts_with("pid "));
  const pid_t daemon = daemon_pid(home_);
  std::filesystem::create_directory(dir_ / "second");
  BindMount bound(home_.root, (dir_ / "second").string());
  ASSERT_TRUE(bound.mounted) << "mount --bind: " << std::strerror(errno);
  auto resolved = resolve_home(bound.at);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message;
  const DataHome other = *resolved;
  ASSERT_NE(other.root, home_.root);

  const std::string named =
      fmt::format("the daemon (pid {}) of this home serves it as {}: {} is the same folder, "
                  "reached through another path",
                  daemon, home_.root, other.root);
  const std::string hint = fmt::format(
      "use the path it was started with (--home {0}), or stop it there (`vorn --home {0} daemon "
      "stop`) before using this one",
      home_.root);
  EXPECT_EQ(in_client_process(other, "ping"), "error DAEMON: " + named + " | " + hint);
  const ProgramRun status = vorn_on(other, {"daemon", "status"});
  EXPECT_EQ(status.exit_code, 125) << status.err;
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "error[DAEMON]: " + named + "\nhint: " + hint + "\n");
  const ProgramRun run = vorn_on(other, {"daemon", "run"});
  EXPECT_EQ(run.exit_code, 125) << run.err;
  EXPECT_EQ(run.err, fmt::format("error[DAEMON]: cannot listen: {}/run/daemon.lock is held by the "
                                 "daemon (pid {}) that serves this home as {}\n",
                                 other.root, daemon, home_.root));
  // The one daemon serves on, as it did, and no client tried to start another.
  EXPECT_EQ(ping_in_client_process(home_), pid_text(daemon));
  EXPECT_EQ(events_named(home_, "client_daemon_start").size(), 1u);
}

TEST_F(DaemonTest, NoDaemonRefusesTheDaemonMethods) {
  ClientContext ctx = context(home_);
  ctx.no_daemon = true;
  std::size_t refused = 0;
  for (std::size_t m = 0; m < kRequestMethodCount; ++m) {
    if (!method_needs_daemon(m)) continue;
    ++refused;
    Request r;
    // Any params will do: the refusal comes before the request is looked at.
    switch (m) {
      case 8: r.params = req::ExecStart{}; break;
      case 14: r.params = OpenParams{}; break;
      case 43: r.params = req::ForwardList{}; break;
      default: continue;
    }
    auto out = run_async(client_request(ctx, r));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), Error::usage("'" + std::string(kRequestMethodNames[m]) +
                                        "' needs the daemon (sessions/forwards live there); drop "
                                        "--no-daemon"));
  }
  EXPECT_EQ(refused, 19u);
  auto pong = request(ctx, "ping");
  ASSERT_TRUE(pong.ok()) << pong.error().message;
  EXPECT_EQ(pid_of(*pong), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(daemon_pid(home_), 0);
}

}  // namespace
}  // namespace vorn::test
