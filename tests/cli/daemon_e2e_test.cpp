// The daemon's life as users meet it: the built vorn, its autostarted daemon and a
// real OpenSSH server on loopback (the test host is this machine, so the commands
// it runs are looked for here).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_e2e.hpp"
#include "harness/fake_peer.hpp"
#include "harness/net_util.hpp"
#include "harness/process_run.hpp"
#include "harness/relay.hpp"
#include "os/file.hpp"
#include "os/local_socket.hpp"
#include "support/eventually.hpp"
#include "support/held_lock.hpp"
#include "support/part_files.hpp"

namespace vorn {
namespace {

using Out = test::CliOut;
using test::eventually;
using test::read_file;

class DaemonE2e : public test::CliE2e {
 protected:
  std::string run_file(const std::string& name) const { return (home() / "run" / name).string(); }
  pid_t daemon_pid() const {
    const std::string text = read_file(run_file("daemon.pid"));
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  // A test that acts on a request in flight, or whose clients run on their own, starts
  // its daemon first (run() tries again while it is still starting), so that a request
  // does not end on the client's limit for a daemon start instead.
  bool start_daemon() { return run("daemon start").code == 0; }
};

bool process_gone(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// SIGTERM and SIGINT (a logout, a system shutdown) stop the daemon the way `daemon
// stop` does: its log says so and its run files go. They are no user's cancel, though:
// a recoverable operation, which `--no-wait` promised would outlive its caller, runs on
// on its host, and its record reads as after a crash. Before, the signal cancelled it
// and killed its command.
TEST_F(DaemonE2e, SignalsStopTheDaemonAndLeaveOperationsRunning) {
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    const std::string id = "sig-" + name;
    const std::string sleep = endless_sleep();
    Out o = run("exec web1 --no-wait --id " + id + " -- '" + sleep + "'");
    ASSERT_EQ(o.code, 0) << o.err;
    ASSERT_TRUE(eventually([&] { return host_runs(sleep); })) << name;
    const pid_t pid = daemon_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    ASSERT_TRUE(eventually([&] { return process_gone(pid); })) << name;

    const std::string log = read_file(run_file("daemon.log"));
    EXPECT_NE(log.find("] " + name + " received, stopping\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("] daemon stopped\n")) << log;
    for (const char* gone : {"daemon.token", "daemon.pid"}) {
      EXPECT_FALSE(std::filesystem::exists(run_file(gone))) << name << " " << gone;
    }
    EXPECT_TRUE(host_runs(sleep)) << name;
    o = run("--json op status " + id);
    EXPECT_NE(o.out.find("\"state\":\"unknown\""), std::string::npos) << name << "\n" << o.out;
    EXPECT_NE(o.out.find("\"message\":\"daemon stopped before the final result was recorded; "
                         "command may have run\""),
              std::string::npos)
        << name << "\n"
        << o.out << o.err;
    test::run_program({"pkill", "-f", "^" + sleep + "$"});
  }
}

// A foreground exec whose client is interrupted (Ctrl-C) or killed is cancelled as
// `operation cancel` cancels an operation: its command is killed on the host, and the
// daemon no longer counts the request in flight. Before, the command ran on to its own
// time-out with nobody to read its answer. Its audit line says it was cancelled, not ok
// (it said ok).
TEST_F(DaemonE2e, AnInterruptedExecClientStopsItsCommand) {
  // The clients below run on their own, with nobody to run them again.
  ASSERT_TRUE(start_daemon());
  pid_t daemon = 0;
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    const std::string sleep = endless_sleep();
    const std::string command = "exec " + vorn_command() + "exec web1 --timeout 3600 -- '" + sleep +
                                "' >/dev/null 2>&1 </dev/null";
    const pid_t client = ::fork();
    if (client == 0) {
      // Whoever started the tests may have left these ignored, which exec passes on.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(client, 0);
    ASSERT_TRUE(eventually([&] { return host_runs(sleep); })) << sig;
    if (daemon == 0) daemon = daemon_pid();
    ASSERT_EQ(::kill(client, sig), 0);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(client, &status, WNOHANG) == client; })) << sig;
    ASSERT_TRUE(eventually([&] { return !host_runs(sleep); })) << sig;
    EXPECT_TRUE(eventually([&] {
      return run("--json daemon status").out.find("\"requests_in_flight\":0") != std::string::npos;
    })) << sig;
    std::string line;
    std::istringstream audit(read_file((home() / "audit.jsonl").string()));
    for (std::string l; std::getline(audit, l);) {
      if (l.find("\"command\":\"" + sleep + "\"") != std::string::npos) line = l;
    }
    EXPECT_NE(line.find(R"("ok":false,"error":"state=cancelled; cancelled after )"),
              std::string::npos)
        << sig << ": " << line;
  }
  // One daemon served them all and serves on.
  Out o = run("exec web1 -- echo still-here");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "still-here\n");
  EXPECT_EQ(daemon_pid(), daemon);
}

// `daemon stop` answers once the daemon has let go of its home, so that a home deleted
// and made again at once is the next daemon's alone. Before, the answer came when the
// pipe went, while the old daemon still held the home's lock and wrote its last lines
// into whatever stood at the home's path (a successor then found the lock held and
// could not start).
TEST_F(DaemonE2e, DaemonStopAnswersOnceTheDaemonHasLetGoOfTheHome) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(start_daemon()) << round;
    const pid_t old = daemon_pid();
    Out o = run("daemon stop");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "daemon stopped\n");
    {
      std::error_code ec;
      os::File lock = os::File::open_read(run_file("daemon.lock"), ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_TRUE(lock.try_lock_exclusive(ec)) << round;
    }
    std::error_code ec;
    std::filesystem::remove_all(home(), ec);
    EXPECT_FALSE(ec) << ec.message();
    std::filesystem::create_directory(home(), ec);
    ASSERT_TRUE(eventually([&] { return process_gone(old); }));
    EXPECT_TRUE(std::filesystem::is_empty(home())) << round;
    o = run("daemon start");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(daemon_pid(), old);
  }
}

// Stands at the daemon's socket name between its clients and the daemon, whose socket
// it moves aside for as long as it lives: each request line is held until `release`,
// then handed to the daemon, and the answer back. An empty line (with which a client
// asks whether anything takes its connections) is answered at once, by a close, as the
// daemon answers it: the daemon runs on meanwhile, and is seen to.
class HeldRequests {
 public:
  explicit HeldRequests(std::string pipe) : pipe_(std::move(pipe)), daemon_(pipe_ + ".held") {
    if (::rename(pipe_.c_str(), daemon_.c_str()) != 0) return;
    std::error_code ec;
    listener_ = os::listen_local_socket(pipe_, 64, ec);
    if (ec || ::fcntl(listener_.get(), F_SETFL, 0) != 0) return;  // the accept below waits
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~HeldRequests() {
    if (acceptor_.joinable()) {
      ::shutdown(listener_.get(), SHUT_RDWR);
      acceptor_.join();
    }
    release();
    std::vector<std::thread> served;
    {
      std::lock_guard lock(mutex_);
      served.swap(served_);
    }
    for (std::thread& t : served) t.join();
    listener_.reset();
    ::unlink(pipe_.c_str());
    ::rename(daemon_.c_str(), pipe_.c_str());
  }
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;

  bool up() const { return acceptor_.joinable(); }
  /// How many request lines are held now.
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  /// Hands every held request to the daemon at once, and those that come later.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    go_.notify_all();
  }

 private:
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      served_.emplace_back([this, fd] { serve(os::UniqueFd(fd)); });
    }
  }
  void serve(os::UniqueFd client) {
    std::string line;
    char c = 0;
    while (::read(client.get(), &c, 1) == 1 && c != '\n') line += c;
    if (line.empty()) return;
    {
      std::unique_lock lock(mutex_);
      ++held_;
      go_.wait(lock, [this] { return released_; });
    }
    std::error_code ec;
    os::UniqueFd daemon = os::connect_local_socket(daemon_, ec);
    if (ec || ::fcntl(daemon.get(), F_SETFL, 0) != 0) return;  // the reads below wait
    line += '\n';
    if (::write(daemon.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    char buf[4096];
    for (ssize_t n; (n = ::read(daemon.get(), buf, sizeof buf)) > 0;) {
      if (::write(client.get(), buf, static_cast<std::size_t>(n)) != n) return;
    }
  }

  const std::string pipe_, daemon_;
  os::UniqueFd listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable go_;
  std::vector<std::thread> served_;
  std::size_t held_ = 0;
  bool released_ = false;
};

// The lines of a file (none when it is missing) that hold `text`.
std::vector<std::string> lines_with(const std::filesystem::path& file, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(read_file(file.string()));
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A daemon that does not answer (stopped here; a stuck one is the same to a client) holds
// no client up: its requests, `daemon status` and `daemon stop` answer within seconds
// that it does not answer, naming its pid, and `daemon stop --force` ends it by that pid;
// the next command starts a new daemon. Before, each of them waited for as long as the
// daemon stayed stopped.
TEST_F(DaemonE2e, ADaemonThatDoesNotAnswerIsNamedAndAForcedStopEndsIt) {
  ASSERT_TRUE(start_daemon());
  const pid_t daemon = daemon_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  // The daemon stays stopped until the forced stop: only the client's own bound can end
  // each call. One that waits on is given a minute, then the daemon goes on.
  const auto bounded = [&](const std::string& args) {
    auto running = std::async(std::launch::async, [this, args] { return run(args); });
    if (running.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << args << ": waited on";
      ::kill(daemon, SIGCONT);
    }
    return running.get();
  };
  const std::string silent =
      "error[DAEMON]: the daemon (pid " + std::to_string(daemon) + ") does not answer: no reply "
      "came, and its process has been stopped for 2s";
  const std::string ends_it =
      "hint: it is stopped or stuck: `vorn daemon stop --force` ends it, and the next command "
      "starts a new one";
  Out o = bounded("exec web1 --timeout 2s -- true");
  EXPECT_EQ(o.code, 125) << o.err;
  EXPECT_EQ(o.err, silent + "; the command may have run\n" + ends_it +
                       "; check the command's effects before running it again\n");
  for (const char* args : {"daemon status", "daemon stop"}) {
    o = bounded(args);
    EXPECT_EQ(o.code, 125) << args << "\n" << o.err;
    EXPECT_EQ(o.err, silent + "\n" + ends_it + "\n") << args;
    EXPECT_EQ(o.out, "") << args;
  }
  EXPECT_FALSE(process_gone(daemon));
  o = bounded("daemon stop --force");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "daemon stopped\n");
  EXPECT_EQ(o.err, "[vorn] the daemon (pid " + std::to_string(daemon) +
                       ") did not answer; it was killed\n");
  EXPECT_TRUE(eventually([&] { return process_gone(daemon); }));
  o = run("exec web1 -- echo served");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "served\n");
  EXPECT_NE(daemon_pid(), daemon);
}

// The audit and event logs' locks, kept by another process (stopped, stuck), hold no
// request up: the daemon waits for each a bounded time, writes without it, and says so
// in the event log, naming the lock and its holder. Before, every exec waited for as
// long as the holder kept the lock.
TEST_F(DaemonE2e, ALogLockKeptByAnotherProcessHoldsNoRequestUp) {
  ASSERT_TRUE(start_daemon());
  for (const char* lock : {"audit.lock", "logs/events.lock"}) {
    test::HeldLock held((home() / lock).string());
    // The holder keeps the lock throughout: only the daemon's own bound can end its waits.
    std::vector<std::future<Out>> execs;
    for (int i = 0; i < 3; ++i) {
      execs.push_back(std::async(std::launch::async, [this, i] {
        return run("exec web1 -- echo " + std::to_string(i));
      }));
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(execs[i].wait_for(std::chrono::minutes(1)), std::future_status::ready)
          << lock << ": waited on";
      const Out o = execs[i].get();
      EXPECT_EQ(o.code, 0) << lock << "\n" << o.err;
      EXPECT_EQ(o.out, std::to_string(i) + "\n") << lock;
    }
    const std::string holder = "\"holder\":\"pid " + std::to_string(held.pid()) + " (";
    const std::vector<std::string> told =
        lines_with(home() / "logs" / "events.jsonl",
                   "\"event\":\"lock_held\",\"lock\":\"" + (home() / lock).string() + "\"");
    ASSERT_FALSE(told.empty()) << lock;
    EXPECT_NE(told.front().find(holder), std::string::npos) << told.front();
    held.release();
  }
  // Every exec has its audit line, the ones written while the lock was kept too.
  EXPECT_EQ(lines_with(home() / "audit.jsonl", "\"action\":\"exec\"").size(), 6u);
}


// A daemon stopped by a signal while a recoverable operation and a foreground exec
// run, its home deleted at once and made again (used by a new daemon at once) or not:
// the old daemon writes nothing more at the home's path, and exits. No audit line, event,
// log line or operation record of it reaches the new home, whose daemon knows nothing
// of the operation; no home is made again where there was none. Before, it waited out
// its grace period for the exec, then wrote its last audit lines, events and log lines
// into the new home, or made the deleted one again with its logs, audit log and the
// operation's record.
TEST_F(DaemonE2e, ADaemonWhoseHomeIsDeletedWritesNothingMoreThere) {
  for (bool made_again : {true, false}) {
    const std::string id = made_again ? "home-made-again" : "home-deleted";
    const std::string operation = endless_sleep();
    const std::string foreground = endless_sleep();
    Out o = run("exec web1 --no-wait --id " + id + " -- '" + operation + "'");
    ASSERT_EQ(o.code, 0) << o.err;
    auto client = std::async(std::launch::async, [&] {
      return run("exec web1 --timeout 3600 -- '" + foreground + "'");
    });
    ASSERT_TRUE(eventually([&] { return host_runs(operation) && host_runs(foreground); }));
    const pid_t old = daemon_pid();
    ASSERT_GT(old, 0);
    ASSERT_EQ(::kill(old, SIGTERM), 0);
    // As `rm -rf` would, the removal fails on a file that the daemon makes meanwhile.
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      std::filesystem::remove_all(home(), ec);
      return !ec;
    }));
    if (made_again) {
      std::filesystem::create_directory(home());
      o = run("daemon start");
      ASSERT_EQ(o.code, 0) << o.err;
    }
    ASSERT_TRUE(eventually([&] { return process_gone(old); })) << made_again;
    client.get();
    if (!made_again) {
      EXPECT_FALSE(std::filesystem::exists(home()))
          << read_file((home() / "logs" / "events.jsonl").string());
      continue;
    }
    const std::string pid = std::to_string(old);
    EXPECT_EQ(lines_with(home() / "logs" / "events.jsonl", "\"pid\":" + pid + ","),
              std::vector<std::string>{});
    EXPECT_EQ(lines_with(home() / "run" / "daemon.log", "[" + pid + "]"),
              std::vector<std::string>{});
    for (const std::string& text : {operation, foreground, std::string("\"shutdown\"")}) {
      EXPECT_EQ(lines_with(home() / "audit.jsonl", text), std::vector<std::string>{}) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(home() / "operations" / (id + ".json")));
    o = run("op status " + id);
    EXPECT_EQ(o.code, 66) << o.out << o.err;
    EXPECT_NE(o.err.find("operation '" + id + "' not found"), std::string::npos) << o.err;
  }
}

// What lies at a folder's path: each name under it, or "<none>".
std::string folder_listing(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return "<none>";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    names.push_back(std::filesystem::relative(e.path(), dir, ec).string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += name + " ";
  return out;
}

// A client whose home is deleted, and made again or not, while it waits on its request
// (its command runs on the host), and whose daemon then gets SIGTERM: the client answers
// as before and writes nothing at the home's path, not even its closing event. The new
// home stays empty, a deleted one is not made again. Before, the client's `cli` event
// made logs/, logs/events.lock and logs/events.jsonl in the new home.
TEST_F(DaemonE2e, AClientWhoseHomeGoesWhileItWaitsWritesNothingMoreThere) {
  for (bool made_again : {true, false}) {
    const std::string sleep = endless_sleep();
    auto client = std::async(std::launch::async,
                             [&] { return run("exec web1 --timeout 3600 -- '" + sleep + "'"); });
    ASSERT_TRUE(eventually([&] { return host_runs(sleep); })) << made_again;
    const pid_t daemon = daemon_pid();
    ASSERT_GT(daemon, 0);
    // As `rm -rf` would, the removal fails on a file that the daemon makes meanwhile.
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      std::filesystem::remove_all(home(), ec);
      return !ec;
    }));
    if (made_again) std::filesystem::create_directory(home());
    // The daemon may be stopping already: it has seen its home go.
    ::kill(daemon, SIGTERM);
    const Out o = client.get();
    EXPECT_EQ(o.code, 75) << o.err;
    EXPECT_TRUE(o.err.starts_with("error[BUSY]: the daemon stopped before the command finished"))
        << o.err;
    ASSERT_TRUE(eventually([&] { return process_gone(daemon); })) << made_again;
    EXPECT_EQ(folder_listing(home()), made_again ? "" : "<none>") << made_again;
  }
}

// A home emptied while its daemon runs a request (`find HOME -mindepth 1 -delete`): the
// daemon sees it and stops, and neither it nor its client puts anything back, not even
// their last words, so the folder can then be removed with rmdir. Before, the shutdown's
// audit line, the exec and request events, "daemon stopped" and the client's `cli` event
// made audit.jsonl, audit.lock, logs/ and run/daemon.log again.
TEST_F(DaemonE2e, AHomeEmptiedUnderItsDaemonIsNotFilledAgain) {
  const std::string sleep = endless_sleep();
  auto client = std::async(std::launch::async,
                           [&] { return run("exec web1 --timeout 3600 -- '" + sleep + "'"); });
  ASSERT_TRUE(eventually([&] { return host_runs(sleep); }));
  const pid_t daemon = daemon_pid();
  ASSERT_GT(daemon, 0);
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(home())) entries.push_back(e.path());
  for (const auto& path : entries) std::filesystem::remove_all(path);
  const Out o = client.get();
  EXPECT_NE(o.code, 0) << o.out;
  ASSERT_TRUE(eventually([&] { return process_gone(daemon); }));
  EXPECT_EQ(folder_listing(home()), "");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::remove(home(), ec)) << ec.message();
}

// One folder of the home removed while its daemon runs (`rm -rf HOME/outputs` to free
// space; likewise `sessions`, `jobs`, `keys`): that daemon stops, and every later
// command runs on a new one and is recorded, its files where its answer says. Before,
// the daemon served on and recorded nothing for the rest of its life: no audit line for
// any command, every exec's answer naming an output file never written, `job start`
// failing on the missing folder with a hint about a full disk, `exec --no-wait` failing
// to create `operations`.
TEST_F(DaemonE2e, AFolderOfTheHomeRemovedUnderItsDaemonLeavesNoCommandUnrecorded) {
  ASSERT_EQ(run("exec web1 -- true").code, 0);  // the host key trusted, with its notice
  for (const char* folder : {"outputs", "sessions", "jobs", "keys"}) {
    ASSERT_TRUE(start_daemon()) << folder;
    const pid_t old = daemon_pid();
    std::filesystem::remove_all(home() / folder);
    // Held until the daemon has seen the folder go: a client's start makes the folder
    // again, and the file system may give the new one the old one's inode, which the
    // daemon cannot tell from the folder it holds (it then serves on, into that folder).
    ASSERT_TRUE(eventually([&] { return process_gone(old); })) << folder;
    for (int i = 0; i < 3; ++i) {
      const std::string word = std::string(folder) + "-" + std::to_string(i);
      const Out o = run("exec web1 -- echo " + word);
      EXPECT_EQ(o.code, 0) << word << "\n" << o.err;
      EXPECT_EQ(o.out, word + "\n");
      EXPECT_EQ(o.err, "") << word;
      EXPECT_EQ(lines_with(home() / "audit.jsonl", "\"command\":\"echo " + word + "\"").size(), 1u)
          << word;
    }
    EXPECT_NE(daemon_pid(), old) << folder;
  }
  std::filesystem::remove_all(home() / "outputs");
  Out o = run("exec web1 --no-wait --id after-outputs -- echo from-the-operation");
  ASSERT_EQ(o.code, 0) << o.err;
  o = run("op wait after-outputs");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  o = run("--json op read after-outputs");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"text\":\"from-the-operation\\n\""), std::string::npos) << o.out;
  std::filesystem::remove_all(home() / "jobs");
  o = run("job start web1 -- true");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

// Bytes of a size that a copy resumes, not the same for two seeds.
std::string resumable_bytes(unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(24 * 1024 * 1024 + 3, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

// A daemon that goes while it serves a request: killed, or stopped (`daemon stop --force`,
// SIGTERM, its home replaced), which cuts off what still runs after its grace period.
// The client says what became of the request and what to do next: a command may have
// run, or may still run; a copy keeps a large file's part file, and its rerun resumes
// it. A copy of a folder that made its destination says to give the folder's contents
// (SRC/.) for the rerun: the same command would copy the folder into the destination it
// made. The audit line and the request event say the same. Before, a killed daemon gave
// the bare "daemon closed the connection without replying", and a cut-off copy or exec
// INTERNAL "operation cancelled" (exit 125, recorded so).
TEST_F(DaemonE2e, AClientSaysWhatBecameOfItsRequestWhenTheDaemonGoes) {
  enum class Goes { kKilled, kStopped, kTerminated, kHomeReplaced };
  struct Case {
    std::string name;
    bool copy;  // an upload held mid-way; else a foreground exec
    Goes goes;
    int code;
    std::string err;
    bool tree = false;  // the upload of a folder holding the large file, onto a new path
  };
  const std::string again =
      "hint: run the copy again (a file of 16 MiB or more resumes where it stopped)\n";
  const std::string still_running =
      "error[BUSY]: the daemon stopped before the command finished; it may still be running on "
      "web1\n"
      "hint: check on web1 whether it still runs, and what it did, before running it again\n";
  const Case cases[] = {
      {"exec, killed", false, Goes::kKilled, 125,
       "error[DAEMON]: daemon closed the connection without replying; the command may have run\n"
       "hint: check its effects before running it again (vorn does not retry commands that were "
       "already sent)\n"},
      {"upload, killed", true, Goes::kKilled, 125,
       "error[DAEMON]: daemon closed the connection without replying; the copy did not finish\n" +
           again},
      {"upload of a folder, stopped", true, Goes::kStopped, 75,
       "error[BUSY]: the daemon stopped before the copy finished; a large file's part file is "
       "kept\nhint: run the copy again with " +
           l("big3") + "/. as the source: web1:" + r("big3") +
           " exists now, and the same copy would put big3 inside it (a file of 16 MiB or more "
           "resumes where it stopped)\n",
       true},
      {"exec, stopped", false, Goes::kStopped, 75, still_running},
      {"exec, SIGTERM", false, Goes::kTerminated, 75, still_running},
      {"exec, home replaced", false, Goes::kHomeReplaced, 75, still_running},
  };
  // web1's connections go through a relay, which lets an upload through a step at a
  // time and holds it once its part file has some of it: the daemon goes while the rest
  // is held back, however fast the machine. The connection must not be given up as
  // stalled before the stop has waited out its grace (10 s) and cut the copy off: the
  // connect limit is far beyond it.
  test::Relay relay(sshd_->address(), sshd_->port());
  route_web1(relay.address(), relay.port());
  const auto configure = [this] {
    std::filesystem::create_directories(home());
    std::ofstream(home() / "config.toml") << "connect_timeout_secs = 600\n";
  };
  configure();
  unsigned n = 0;
  for (const Case& c : cases) {
    const std::string name = "big" + std::to_string(++n);
    const std::string sleep = endless_sleep();
    const std::string bytes = c.copy ? resumable_bytes(n) : "";
    std::string request = "exec web1 -- '" + sleep + "'";
    // Where the large file lands, and the name of its part file there.
    std::string landed = r(name);
    std::string part_folder = remote().str();
    std::string part_name = name;
    if (c.copy && c.tree) {
      std::filesystem::create_directories(l(name));
      std::ofstream(l(name + "/big"), std::ios::binary) << bytes;
      std::ofstream(l(name + "/small"), std::ios::binary) << "small";
      request = "upload web1 '" + l(name) + "' " + r(name);
      landed = r(name + "/big");
      part_folder = r(name);
      part_name = "big";
    } else if (c.copy) {
      std::ofstream(l(name), std::ios::binary) << bytes;
      request = "upload web1 '" + l(name) + "' " + r(name);
    }
    ASSERT_TRUE(start_daemon()) << c.name;
    const pid_t daemon = daemon_pid();
    auto client = std::async(std::launch::async, [&] { return run(request); });
    if (c.copy) {
      ASSERT_TRUE(relay.advance_until(test::Relay::Way::kUp, 256 * 1024, [&] {
        return test::part_file_size(part_folder, part_name) >= 2 * 1024 * 1024;
      })) << c.name;
    } else {
      ASSERT_TRUE(eventually([&] { return host_runs(sleep); })) << c.name;
    }
    std::future<Out> stop;
    switch (c.goes) {
      case Goes::kKilled:
        ASSERT_EQ(::kill(daemon, SIGKILL), 0);
        break;
      case Goes::kStopped:
        stop = std::async(std::launch::async, [&] { return run("daemon stop --force"); });
        break;
      case Goes::kTerminated:
        ASSERT_EQ(::kill(daemon, SIGTERM), 0);
        break;
      case Goes::kHomeReplaced: {
        std::error_code ec;
        std::filesystem::rename(home(), l("old-home-" + name), ec);
        ASSERT_FALSE(ec) << ec.message();
        configure();
        break;
      }
    }
    const Out o = client.get();
    EXPECT_EQ(o.code, c.code) << c.name << "\n" << o.err;
    EXPECT_EQ(o.err, c.err) << c.name;
    if (stop.valid()) {
      const Out s = stop.get();
      EXPECT_EQ(s.code, 0) << c.name << "\n" << s.err;
    }
    ASSERT_TRUE(eventually([&] { return process_gone(daemon); })) << c.name;
    relay.resume();
    if (!c.copy) {
      // Not cancelled: the command outlives the daemon, as its message says it may.
      EXPECT_TRUE(host_runs(sleep)) << c.name;
      test::run_program({"pkill", "-f", "^" + sleep + "$"});
      // The home's records say so too: a home moved away (and replaced) gets them where
      // it went, and the one now at its path none. Before, the moved one got none either.
      const std::string command = "\"command\":\"" + sleep + "\"";
      if (c.goes == Goes::kHomeReplaced) {
        EXPECT_EQ(lines_with(home() / "audit.jsonl", command), std::vector<std::string>{});
      }
      if (c.goes != Goes::kKilled) {
        const std::filesystem::path kept =
            c.goes == Goes::kHomeReplaced ? std::filesystem::path(l("old-home-" + name)) : home();
        const std::string said =
            "\"error\":\"Busy: the daemon stopped before the command finished; it may still be "
            "running on web1\"";
        const auto audit = lines_with(kept / "audit.jsonl", command);
        ASSERT_EQ(audit.size(), 1u) << c.name;
        EXPECT_NE(audit[0].find("\"ok\":false," + said), std::string::npos) << audit[0];
        std::string event;
        for (const std::string& line : lines_with(kept / "logs" / "events.jsonl", command)) {
          if (line.find("\"event\":\"request\"") != std::string::npos) event = line;
        }
        EXPECT_NE(event.find(said), std::string::npos) << c.name << "\n" << event;
        EXPECT_NE(event.find("\"error_code\":\"BUSY\""), std::string::npos) << event;
      }
      continue;
    }
    // The rerun the answer names: for the folder, its contents into the folder it made.
    if (c.tree) request = "upload web1 '" + l(name) + "/.' " + r(name);
    const Out rerun = run("--json " + request);
    EXPECT_EQ(rerun.code, 0) << c.name << "\n" << rerun.err;
    EXPECT_NE(rerun.out.find("\"resumed\":1,"), std::string::npos) << c.name << "\n" << rerun.out;
    EXPECT_TRUE(read_file(landed) == bytes) << c.name;
    if (c.tree) {
      EXPECT_FALSE(std::filesystem::exists(r(name + "/" + name))) << c.name;
      EXPECT_TRUE(test::part_files_of(r(name), "big").empty()) << c.name;
    }
  }
}

// Execs on a host that takes one at a time, cut off by `daemon stop --force` or SIGTERM:
// the first, whose command runs, may still be running; the ones still waiting for their
// turn were never sent, and may simply be run again. The exec events, the request events
// and the audit lines say the same, and so does the record of an operation queued
// between them, which SIGTERM leaves to run (`daemon stop` waits for operations). Before,
// every exec said the command might still be running, every exec event INTERNAL
// "operation cancelled", and the operation's record that its command may have run.
TEST_F(DaemonE2e, AStopTellsQueuedExecsThatTheyWereNeverSent) {
  const std::string may_run =
      "the daemon stopped before the command finished; it may still be running on web1";
  const std::string not_sent =
      "the daemon stopped before the command was sent; it did not run on web1";
  std::filesystem::create_directories(home());
  std::ofstream(home() / "config.toml") << "exec_per_host = 1\nexec_queue_timeout_secs = 3600\n";
  const auto events = [this] { return home() / "logs" / "events.jsonl"; };
  for (const bool force : {true, false}) {
    const std::string id = force ? "queued-forced" : "queued-signalled";
    const std::string first = endless_sleep(), op = endless_sleep(), last = endless_sleep();
    std::filesystem::remove(events());
    ASSERT_TRUE(start_daemon());
    const pid_t daemon = daemon_pid();
    const auto started = [&](const std::string& command) {
      return lines_with(events(), "\"command\":\"" + command + "\"").size();
    };
    auto running = std::async(std::launch::async,
                              [&] { return run("exec web1 --timeout 3600 -- '" + first + "'"); });
    ASSERT_TRUE(eventually([&] { return host_runs(first); }));
    Out o;
    if (!force) {
      o = run("exec web1 --no-wait --id " + id + " -- '" + op + "'");
      ASSERT_EQ(o.code, 0) << o.err;
    }
    // Dispatched once its start is recorded; the first holds the host's one place.
    auto queued =
        std::async(std::launch::async, [&] { return run("exec web1 -- '" + last + "'"); });
    ASSERT_TRUE(eventually([&] { return started(last) == 1; }));
    if (force) {
      const Out s = run("daemon stop --force");
      EXPECT_EQ(s.code, 0) << s.err;
    } else {
      ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    }

    o = running.get();
    EXPECT_EQ(o.code, 75) << o.err;
    EXPECT_EQ(o.err, "error[BUSY]: " + may_run +
                         "\nhint: check on web1 whether it still runs, and what it did, before "
                         "running it again\n");
    o = queued.get();
    EXPECT_EQ(o.code, 75) << o.err;
    EXPECT_EQ(o.err, "error[BUSY]: " + not_sent + "\nhint: run it again\n");
    ASSERT_TRUE(eventually([&] { return process_gone(daemon); }));
    EXPECT_TRUE(host_runs(first));
    EXPECT_FALSE(host_runs(op));
    EXPECT_FALSE(host_runs(last));
    test::run_program({"pkill", "-f", "^" + first + "$"});

    const std::string log = read_file(events().string());
    for (const auto& [command, said] : {std::pair{first, may_run}, std::pair{last, not_sent}}) {
      const std::string quoted = "\"error\":\"Busy: " + said + "\"";
      const auto audit = lines_with(home() / "audit.jsonl", "\"command\":\"" + command + "\"");
      ASSERT_EQ(audit.size(), 1u) << command;
      EXPECT_NE(audit[0].find("\"ok\":false," + quoted), std::string::npos) << audit[0];
      std::string request;
      for (const std::string& line : lines_with(events(), "\"command\":\"" + command + "\"")) {
        if (line.find("\"event\":\"request\"") != std::string::npos) request = line;
      }
      EXPECT_NE(request.find(quoted), std::string::npos) << command << "\n" << log;
    }
    // One exec event a run, saying what the answer says (the operation's, when it came
    // to one, that it was never sent).
    const auto exec = lines_with(events(), "\"event\":\"exec\"");
    EXPECT_EQ(lines_with(events(), "\"error\":\"" + may_run + "\"").size(), 1u) << log;
    EXPECT_GE(lines_with(events(), "\"error\":\"" + not_sent + "\"").size(), 1u) << log;
    for (const std::string& line : exec) {
      EXPECT_EQ(line.find("INTERNAL"), std::string::npos) << line;
    }

    if (!force) {
      o = run("--json op status " + id);
      EXPECT_EQ(o.code, 75) << o.out << o.err;
      EXPECT_NE(o.out.find("\"state\":\"failed\""), std::string::npos) << o.out;
      EXPECT_NE(o.out.find("\"message\":\"" + not_sent + "\""), std::string::npos) << o.out;
    }
    ASSERT_EQ(run("daemon stop").code, 0);
  }
}

// The host named in an `exec` event line.
std::string exec_event_host(const std::string& line) {
  const std::string key = "\"host\":\"";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return line.substr(from, line.find('"', from) - from);
}

// An exec over several hosts cut off by `daemon stop --force` tells of every host what
// became of it, as a finished fan-out does: of the host whose command ended, its result
// (output and exit code); of the one whose command runs, that it may still be running
// there; of the one still waiting for its turn (one command at a time on the server) and
// of mute, whose server never answers, that the command was never sent and may be run
// again there. The answer's exit code is the stop's, 75; the audit line names each host's
// fate. Before, the answer was one error that named only where the command might still
// run, and the finished host's output and exit code were lost.
TEST_F(DaemonE2e, AFanOutCutOffByAStopSaysWhatBecameOfEachHost) {
  test::FakePeer mute(test::FakePeer::Kind::kSilent);
  {
    std::ofstream cfg(ssh_config_, std::ios::app);
    cfg << "Host web3\n  HostName " << sshd_->address() << "\n  Port " << sshd_->port()
        << "\n  User " << test::TestSshd::login_user() << "\n  IdentityFile "
        << test::TestSshd::client_key().string() << "\nHost mute\n  HostName " << mute.address()
        << "\n  Port " << mute.port() << "\n  User " << test::TestSshd::login_user() << "\n";
  }
  std::filesystem::create_directories(home());
  // mute's connect waits for the stop, and so does the host behind the running one.
  std::ofstream(home() / "config.toml")
      << "exec_per_host = 1\nexec_queue_timeout_secs = 3600\nconnect_timeout_secs = 600\n";
  // The server's host key is trusted first, so no answer notes it.
  ASSERT_EQ(run("exec web1 -- true").code, 0);
  const auto events = home() / "logs" / "events.jsonl";
  const std::size_t execs_before = lines_with(events, "\"event\":\"exec\"").size();
  // The host that gets the server first prints and ends; the next one runs on.
  const std::string sleep = endless_sleep();
  const std::string command =
      "mkdir " + r("first") + " 2>/dev/null && { echo done-first; exit 0; }; exec " + sleep;
  auto client = std::async(std::launch::async,
                           [&] { return run("exec web1,web2,web3,mute -- '" + command + "'"); });
  std::string finished;
  ASSERT_TRUE(eventually([&] {
    const auto execs = lines_with(events, "\"event\":\"exec\"");
    if (execs.size() > execs_before) finished = exec_event_host(execs.back());
    return !finished.empty() && host_runs(sleep) && mute.accepted() > 0;
  }));
  const Out stop = run("daemon stop --force");
  EXPECT_EQ(stop.code, 0) << stop.err;
  const Out o = client.get();
  EXPECT_EQ(o.code, 75) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(host_runs(sleep));

  const auto running_block = [](const std::string& h) {
    return "=== " + h +
           " (error) ===\nthe daemon stopped before the command finished; it may "
           "still be running on " +
           h + "\nhint: check on " + h +
           " whether it still runs, and what it did, before running it again\n";
  };
  const auto unsent_block = [](const std::string& h) {
    return "=== " + h +
           " (error) ===\nthe daemon stopped before the command was sent; it did "
           "not run on " +
           h + "\nhint: run it again on " + h + "\n";
  };
  // Which of the other two got the place next is the order of their waits: the answer tells.
  std::string running, unsent;
  for (const std::string h : {"web1", "web2", "web3"}) {
    if (h == finished) continue;
    (o.out.find(running_block(h)) != std::string::npos ? running : unsent) = h;
  }
  ASSERT_FALSE(running.empty()) << o.out;
  ASSERT_FALSE(unsent.empty()) << o.out;
  const std::size_t at = o.out.find("=== " + finished + " (exit 0, ");
  ASSERT_NE(at, std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(o.out.find('\n', at) + 1, 11), "done-first\n") << o.out;
  // Every host once, in the order they were named.
  std::vector<std::size_t> order;
  for (const std::string h : {"web1", "web2", "web3", "mute"}) {
    std::string block = h == running ? running_block(h) : unsent_block(h);
    order.push_back(h == finished ? at : o.out.find(block));
    EXPECT_NE(order.back(), std::string::npos) << h << "\n" << o.out;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << o.out;

  const auto fate = [&](const std::string& h) {
    if (h == finished) return std::string("exit 0");
    if (h == running) {
      return "Busy: the daemon stopped before the command finished; it may still be running on " +
             h;
    }
    return "Busy: the daemon stopped before the command was sent; it did not run on " + h;
  };
  std::string said;
  for (const std::string h : {"web1", "web2", "web3", "mute"}) {
    said += (said.empty() ? "" : "; ") + h + ": " + fate(h);
  }
  const auto audit = lines_with(home() / "audit.jsonl", "\"command\":\"mkdir ");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_NE(audit[0].find("\"ok\":false,\"error\":\"" + said + "\""), std::string::npos)
      << audit[0];
  test::run_program({"pkill", "-f", "^" + sleep + "$"});
}

// Every other foreground request that a stop cuts off says the same of itself: what
// became of it and what to do next, recorded so in its audit line. They all run at once,
// against a server that has stopped (web2) or one that never speaks (web1), and SIGTERM
// stops the daemon. Before, an exec answered INTERNAL "operation cancelled", the others
// no answer at all ("daemon closed the connection without replying"), and their audit
// lines said "Internal: operation cancelled" where there was one (host test left none);
// job list and prune, whose hosts had not answered, showed or pruned by the states last
// recorded; a job start that had sent nothing said that the job may have started.
TEST_F(DaemonE2e, ForegroundRequestsCutOffByAStopSayWhatBecameOfThem) {
  std::filesystem::create_directories(home());
  // Neither the connect limit nor the keepalive gives the held connections up: the stop
  // alone ends the requests.
  std::ofstream(home() / "config.toml") << "connect_timeout_secs = 600\nkeepalive_secs = 0\n";
  const std::string f = r("f.txt"), g = r("g.txt");
  ASSERT_EQ(run("file write web2 " + f + " --content abc").code, 0);
  Out o = run("job start web2 -q -- " + endless_sleep());
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string job = o.out.substr(0, o.out.find('\n'));

  struct Row {
    std::string request, message, hint;
    // An answer of several hosts: each host's on standard output, and `message` the audit
    // line's error.
    std::string out = "";
  };
  const std::string again = "run it again";
  const std::string untouched = "; nothing was changed on web2";
  const std::string never_sent =
      "the daemon stopped before the command was sent; it did not run on ";
  const std::string job_runs = "`vorn job status " + job + "` shows whether it still runs";
  const Row rows[] = {
      {"file read web2 " + f, "the daemon stopped before the file was read" + untouched, again},
      {"file ls web2 " + r(""), "the daemon stopped before the folder was listed" + untouched,
       again},
      {"file stat web2 " + f, "the daemon stopped before the path was looked up" + untouched,
       again},
      {"file write web2 " + g + " --content x",
       "the daemon stopped before the write was confirmed; " + g +
           " on web2 is either as before or wholly written",
       "read it back before writing it again"},
      {"file edit web2 " + f + " --old abc --new xyz",
       "the daemon stopped before the edit was confirmed; " + f +
           " on web2 is either as before or wholly edited",
       "read it back before editing it again"},
      // Its channel's open is left unanswered: nothing of the job went out.
      {"job start web2 -- true",
       "the daemon stopped before the job's start was sent; it did not start on web2", again},
      {"job status " + job,
       "the daemon stopped before job " + job + "'s state was read; the job is not affected",
       again},
      {"job logs " + job,
       "the daemon stopped before job " + job + "'s log was read; the job is not affected", again},
      {"job wait " + job + " --timeout 600s",
       "the daemon stopped while waiting for job " + job + "; the job is not affected", job_runs},
      {"job kill " + job,
       "the daemon stopped before the kill of job " + job +
           " was confirmed; it may have been signalled",
       job_runs},
      {"job rm " + job,
       "the daemon stopped before job " + job +
           " was removed; it may have been killed or partly removed",
       "`vorn job list --all` shows whether it is still there"},
      {"job list --host web2",
       "the daemon stopped before the jobs' states were read; nothing was changed", again},
      {"job prune", "the daemon stopped before the prune finished; some of the jobs may be removed",
       again},
      {"status web2", "the daemon stopped before the status probe finished" + untouched, again},
      {"perf web2 --duration 60s",
       "the daemon stopped before the perf sampling finished" + untouched, again},
      {"diag web2", "the daemon stopped before the diagnosis finished" + untouched, again},
      {"logs web2", "the daemon stopped before the logs were read" + untouched, again},
      {"session open web1", "the daemon stopped before the session on web1 opened", again},
      {"host test web1", "the daemon stopped before the test of web1 finished", again},
      {"exec web1,web2 -- true",
       "web1: Busy: " + never_sent + "web1; web2: Busy: " + never_sent + "web2", "",
       "=== web1 (error) ===\n" + never_sent + "web1\nhint: run it again\n=== web2 (error) ===\n" +
           never_sent + "web2\nhint: run it again\n"},
  };

  // Each has been dispatched once its start is recorded.
  const auto started = [this] {
    return lines_with(home() / "logs" / "events.jsonl", "\"event\":\"request_start\"").size();
  };
  const std::size_t before = started();
  // Declared first, ended last: the servers go on or go before a client still held is
  // waited for.
  std::vector<std::future<Out>> clients;
  test::FakePeer silent(test::FakePeer::Kind::kSilent);
  route_web1(silent.address(), silent.port());
  // The server stops answering on the connections it has and takes no new ones, which a
  // request would otherwise go on over once it gives up a stalled one.
  struct Held {
    test::TestSshd& sshd;
    ~Held() {
      ::kill(sshd.pid(), SIGCONT);
      sshd.signal_sessions(SIGCONT);
    }
  } held{*sshd_};
  ASSERT_GT(sshd_->signal_sessions(SIGSTOP), 0);
  ASSERT_EQ(::kill(sshd_->pid(), SIGSTOP), 0);
  // Some of these have a time limit of their own (job list and status: 20 s), which must
  // not run out before the stop: the daemon is handed the requests only once every client
  // has sent its own, however long twenty clients take to start. (It runs on meanwhile:
  // a client takes a daemon that stays stopped for one that does not answer.)
  const pid_t daemon = daemon_pid();
  const std::string pipe = read_file(run_file("daemon.address"));
  ASSERT_FALSE(pipe.empty());
  HeldRequests held_requests(pipe);
  ASSERT_TRUE(held_requests.up());
  for (const Row& row : rows) {
    clients.push_back(std::async(std::launch::async, [&] { return run(row.request); }));
  }
  const auto all_sent = [&] {
    for (int i = 0; i < 3000; ++i) {  // 5 minutes
      if (held_requests.held() == std::size(rows)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(all_sent());
  held_requests.release();
  ASSERT_TRUE(eventually([&] { return started() == before + std::size(rows); }));
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    o = clients[i].get();
    EXPECT_EQ(o.code, 75) << row.request << "\n" << o.err;
    EXPECT_EQ(o.err,
              row.out.empty() ? "error[BUSY]: " + row.message + "\nhint: " + row.hint + "\n" : "")
        << row.request;
    EXPECT_EQ(o.out, row.out) << row.request;
  }
  ASSERT_TRUE(eventually([&] { return process_gone(daemon); }));
  const std::string audit = read_file((home() / "audit.jsonl").string());
  for (const Row& row : rows) {
    const std::string error = row.out.empty() ? "Busy: " + row.message : row.message;
    EXPECT_NE(audit.find("\"ok\":false,\"error\":\"" + error + "\""), std::string::npos)
        << row.request << "\n"
        << audit;
  }
}

// A job start cut off by a stop once its script has gone out may have started the job,
// and says so; its record stays, for `job status` to tell. (One that sent nothing says
// that the job did not start: see above.)
TEST_F(DaemonE2e, AJobStartCutOffOnceItsScriptWentOutMayHaveStarted) {
  std::filesystem::create_directories(home());
  // Neither the connect limit nor the keepalive gives the held connection up.
  std::ofstream(home() / "config.toml") << "connect_timeout_secs = 600\nkeepalive_secs = 0\n";
  test::Relay relay(sshd_->address(), sshd_->port());
  route_web1(relay.address(), relay.port());
  ASSERT_TRUE(start_daemon());
  const std::string sleep = endless_sleep();
  auto client = std::async(std::launch::async, [&] { return run("job start web1 -- " + sleep); });
  // What the server sends goes down a step at a time, and is held once the job runs.
  ASSERT_TRUE(relay.advance_until(test::Relay::Way::kDown, 64, [&] { return host_runs(sleep); }));
  const Out stop = run("daemon stop --force");
  EXPECT_EQ(stop.code, 0) << stop.err;
  const Out o = client.get();
  EXPECT_EQ(o.code, 75) << o.err;
  EXPECT_EQ(o.err,
            "error[BUSY]: the daemon stopped before the job's start was confirmed; it may have "
            "started on web1\nhint: check on web1 whether it runs before starting it again\n");
  relay.resume();
  std::size_t records = 0;
  for (const auto& e : std::filesystem::directory_iterator(home() / "jobs")) {
    records += e.path().extension() == ".json";
  }
  EXPECT_EQ(records, 1u);
  test::run_program({"pkill", "-f", "^" + sleep + "$"});
}

// A write or edit cut off by a stop while its content is on its way over a path gone
// silent: the script on the host holds its temporary file, which the answer names;
// the stopped daemon was all that knew of it, so no later request removes it. Before,
// the answer said only that the target is as before or wholly written.
TEST_F(DaemonE2e, AWriteCutOffByAStopNamesItsTemporaryFile) {
  std::filesystem::create_directories(home());
  // Neither keepalive nor the connect limit gives the silent connection up: the stop
  // alone ends the request.
  std::ofstream(home() / "config.toml") << "connect_timeout_secs = 600\nkeepalive_secs = 0\n";
  test::Relay relay(sshd_->address(), sshd_->port());
  route_web1(relay.address(), relay.port());
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  // Larger than the point it is held at (2 MiB), so the rest stays unsent; small enough
  // that a loaded machine's client, which encodes it into its request once connected,
  // sends that within the daemon's 15 s read limit.
  const std::string big(6 * kMiB, 'w');
  std::ofstream(l("content"), std::ios::binary) << big;
  remote().put("edited", "OLD\n" + big);
  struct Row {
    std::string name, request, message, hint;
  };
  const std::string written = r("written"), edited = r("edited");
  const std::string left =
      ", and remove the temporary file if it is still there (no later "
      "request removes it)";
  const Row rows[] = {
      {"written", "file write web1 " + written + " --from-file '" + l("content") + "'",
       "the daemon stopped before the write was confirmed; " + written +
           " on web1 is either as before or wholly written",
       "read it back before writing it again" + left},
      {"edited", "file edit web1 " + edited + " --old OLD --new NEW",
       "the daemon stopped before the edit was confirmed; " + edited +
           " on web1 is either as before or wholly edited",
       "read it back before editing it again" + left},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(start_daemon());
    auto client = std::async(std::launch::async, [&] { return run(row.request); });
    // The temporary file beside the target, once it holds part of the content.
    std::string tmp;
    const auto holding = [&] {
      for (const auto& e : std::filesystem::directory_iterator(remote().str())) {
        std::error_code ec;
        const std::string name = e.path().filename().string();
        if (name.starts_with(row.name + ".vorn-tmp-") && e.file_size(ec) >= 2 * kMiB && !ec) {
          tmp = e.path().string();
          return true;
        }
      }
      return false;
    };
    // The content goes up a step at a time, so the path goes silent under the write.
    if (!relay.advance_until(test::Relay::Way::kUp, 256 * 1024, holding)) {
      const Out o = client.get();
      FAIL() << "the write never held part of its content: exit " << o.code << "\n"
             << o.err << "relayed up " << relay.relayed_up() << ", down " << relay.relayed_down()
             << " over " << relay.connections() << " connections\n"
             << read_file(run_file("daemon.log"))
             << read_file((home() / "logs" / "events.jsonl").string());
    }
    relay.stall_current();
    relay.resume();  // ends the hold of advance_until: the stalled connections stay so
    const pid_t daemon = daemon_pid();
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    const Out o = client.get();
    EXPECT_EQ(o.code, 75) << o.err;
    EXPECT_EQ(o.err, "error[BUSY]: " + row.message + "; its temporary file " + tmp +
                         " may be left there\nhint: " + row.hint + "\n");
    ASSERT_TRUE(eventually([&] { return process_gone(daemon); }));
    // The host's next request, from the next daemon, leaves it there: as the hint says.
    ASSERT_TRUE(start_daemon());
    EXPECT_EQ(run("file ls web1 " + remote().str()).code, 0);
    EXPECT_TRUE(std::filesystem::exists(tmp));
  }
}

}  // namespace
}  // namespace vorn
