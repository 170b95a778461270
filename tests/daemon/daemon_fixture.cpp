/*
 * Starts vorn daemons and client processes for tests, follows them through pipes and the files of
 * a temporary home, and ends them afterwards. Once per test program, SetUpTestSuite starts a
 * daemon, reads its version from the log and takes over that build identity, which start_client
 * later hands to client processes. The client helpers share start_client and finish_client: the
 * end of a client's stdin is its start signal, its stdout carries the result. TearDown kills the
 * daemons of the homes that the fixture tracks.
 */
#include "daemon/daemon_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "client/client_round_trip.hpp"
#include "core/json/parse.hpp"
#include "core/version.hpp"
#include "os/child_process.hpp"

namespace vorn::test {
namespace {

// Sockets of every test of this program live under one folder of its own.
const TempDir& socket_base() {
  // The initializer runs on the first call only, and the TempDir is never deleted, so its
  // destructor does not run at exit.
  static TempDir* base = [] {
    auto* d = new TempDir();
    ::chmod(d->str().c_str(), 0755);
    ::setenv("VORN_TEST_SOCKET_BASE", d->str().c_str(), 1);
    // The shared folder under that base, whatever the environment running the tests
    // has; tests of the runtime folder set it themselves.
    ::unsetenv("XDG_RUNTIME_DIR");
    return d;
  }();
  return *base;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Processes whose executable lies under `prefix`.
std::vector<pid_t> processes_run_from(const std::string& prefix) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // /proc also lists entries such as "self"; only names made of digits are pids and may reach
    // std::stol below.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char exe[4096];
    // readlink writes no terminating zero, so the length must come from n. It fails for a process
    // that has ended meanwhile, which is then skipped.
    ssize_t n = ::readlink((entry.path() / "exe").c_str(), exe, sizeof exe);
    if (n > 0 && std::string_view(exe, static_cast<std::size_t>(n)).starts_with(prefix)) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

}  // namespace

Request unit_request(std::string_view method) {
  Request r;
  auto index = request_method_index(method);
  // An unknown method fails the test but does not stop it: value_or(0) then takes the default
  // branch and the request becomes a Ping.
  EXPECT_TRUE(index && request_method_is_unit(*index)) << method;
  switch (index.value_or(0)) {
    case 1: r.params = req::Shutdown{}; break;
    case 2: r.params = req::DaemonStatus{}; break;
    default: r.params = req::Ping{}; break;
  }
  return r;
}

pid_t daemon_pid(const DataHome& home) {
  std::string text = read_file(home.daemon_pid_path());
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

bool process_alive(pid_t pid) {
  // Signal 0 only asks whether the process exists. Zero and negative pids are kept out because
  // kill would take them as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')'
  // counts. For "42 (a) b) Z 1" it is at index 8, and index 10 holds the state, Z: a zombie, so
  // false.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

void wait_gone(pid_t pid) {
  while (process_alive(pid)) pause_ms(10);
}

void kill_and_wait(pid_t pid) {
  // daemon_pid gives 0 when there is no pid file, and kill(0, SIGKILL) would hit the test
  // program's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  wait_gone(pid);
}

std::vector<json::Value> events_named(const DataHome& home, std::string_view name) {
  std::vector<json::Value> out;
  std::ifstream in(home.events_log_path());
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse_value(line);
    // A line that does not parse, such as one still being written, is left out instead of failing
    // the test.
    if (!v.ok()) continue;
    const json::Value* e = v->find("event");
    // e points into *v, so the value may be moved out only after the name was compared.
    if (e && e->is_string() && e->as_string() == name) out.push_back(std::move(*v));
  }
  return out;
}

namespace {

os::ChildProcess start_client(const DataHome& home, std::string_view method,
                              std::vector<std::string> extra, bool wait_signal,
                              const std::string& exe = kVornExe,
                              std::vector<std::string> wrapper = {}) {
  os::SpawnOptions options;
  // The wrapper's words come first, so that it is the program spawned and the client's command
  // line becomes its arguments. Without a wrapper, kClientExe is the first word.
  options.argv = std::move(wrapper);
  for (const std::string& a : {kClientExe, home.root, exe, build_version(), std::string(method)}) {
    options.argv.push_back(a);
  }
  options.argv.insert(options.argv.end(), extra.begin(), extra.end());
  if (wait_signal) options.argv.push_back("--wait");
  options.in = wait_signal ? os::ChildStdio::pipe() : os::ChildStdio::null();
  options.out = os::ChildStdio::pipe();
  options.err = os::ChildStdio::inherit();
  std::error_code ec;
  os::ChildProcess child = os::ChildProcess::spawn(options, ec);
  EXPECT_FALSE(ec) << ec.message();
  return child;
}

// Reads up to `limit` bytes, or to the end.
std::string read_from(int fd, std::size_t limit = std::string::npos) {
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    // Never asks for more than is left of the limit, so later output stays in the pipe for the
    // next reader: held() takes 5 bytes, and release() reads the outcome after them.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // The end of the stream and errors other than EINTR both end the read, and the caller gets
      // what came so far.
      break;
    }
  }
  return text;
}

// read_from takes EAGAIN for the end of the output, so the descriptor must be blocking before it
// is read.
os::UniqueFd blocking_stdout(os::ChildProcess& child) {
  os::UniqueFd out = child.take_stdout();
  std::error_code ec;
  os::set_nonblocking(out.get(), false, ec);
  return out;
}

std::string finish_client(os::ChildProcess& child, const os::UniqueFd& out) {
  // Reading to the end comes before the wait: a client stuck writing into a full pipe would never
  // exit.
  std::string text = read_from(out.get());
  auto status = child.wait();
  if (!status || status->code != 0) return "<client failed>";
  return text;
}

std::string finish_client(os::ChildProcess& child) {
  if (!child.valid()) return "<no client>";
  return finish_client(child, blocking_stdout(child));
}

}  // namespace

std::string in_client_process(const DataHome& home, std::string_view method, bool leak_fd) {
  std::vector<std::string> extra;
  if (leak_fd) extra.push_back("--leak-fd");
  os::ChildProcess child = start_client(home, method, extra, false);
  return finish_client(child);
}

HeldClient::HeldClient(const DataHome& home, std::string_view method, const std::string& exe,
                       std::vector<std::string> wrapper)
    : child_(start_client(home, method, {"--held"}, true, exe, std::move(wrapper))) {
  if (!child_.valid()) return;
  // Holding this end open is what holds the client; release() closes it.
  go_ = child_.take_stdin();
  out_ = blocking_stdout(child_);
}

// A client that ends early gives fewer than five bytes, so the comparison fails instead of waiting
// on.
bool HeldClient::held() { return child_.valid() && read_from(out_.get(), 5) == "held\n"; }

std::string HeldClient::release() {
  if (!child_.valid()) return "<no client>";
  // Must come before the read in finish_client, which would otherwise wait for an outcome the
  // client cannot give yet.
  go_ = os::UniqueFd();
  return finish_client(child_, out_);
}

std::vector<std::string> client_processes_together(const DataHome& home, int n, int threads,
                                                   std::string_view method) {
  std::vector<os::ChildProcess> children;
  std::vector<os::UniqueFd> signals;
  for (int i = 0; i < n; ++i) {
    children.push_back(start_client(home, method, {std::to_string(threads)}, true));
    signals.push_back(children.back().take_stdin());
  }
  signals.clear();  // every client's read of stdin ends at once: the start signal
  std::vector<std::string> texts;
  // Collected in start order, whichever client ends first.
  for (auto& child : children) texts.push_back(finish_client(child));
  return texts;
}

std::string outcome_text(const Result<json::Value>& r) {
  if (r.ok()) return "ok";
  // The separator is written even without a hint, so such a text ends in " | ".
  return "error " + std::string(error_code_name(r.error().code)) + ": " + r.error().message +
         " | " + r.error().hint.value_or("");
}

void DaemonTest::SetUpTestSuite() {
  socket_base();
  // As in vorn itself: the pipe is written with write(2), and a daemon that refuses a
  // connection (BUSY) closes it, maybe before the client's line went out. The client
  // sees EPIPE and retries; without this the signal ended the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // gtest calls this once for each suite built on the fixture; the flag keeps the daemon start
  // below to one per program. It is set before the work, so a failed attempt is not repeated.
  static bool adopted = false;
  if (adopted) return;
  adopted = true;
  // The daemon's own log line names its build.
  TempDir dir;
  auto home = resolve_home(dir.str() + "/home");
  ASSERT_TRUE(home.ok());
  pid_t pid = start_daemon_from(kVornExe, *home);
  std::string log;
  auto at = std::string::npos;
  // The log line may come later than the token that start_daemon_from waits for. The loop also
  // ends when the daemon dies, and the assertion then shows its log.
  while (at == std::string::npos && process_alive(pid)) {
    pause_ms(10);
    log = read_file(home->daemon_log_path());
    at = log.find("daemon started, version ");
  }
  ASSERT_NE(at, std::string::npos) << log;
  // 24 is the length of the searched text, and the version runs to the next comma. From
  // "1.0+ab12/3", with plus at 3 and slash at 8, the identity is "ab12" and the number 3.
  std::string version = log.substr(at + 24, log.find(',', at + 24) - at - 24);
  auto plus = version.find('+');
  auto slash = version.find('/');
  set_build_identity(version.substr(plus + 1, slash - plus - 1),
                     static_cast<unsigned>(std::stoul(version.substr(slash + 1))));
  // The part before the plus is not set here, so it has to match already.
  ASSERT_EQ(build_version(), version);
  kill_and_wait(pid);
}

void DaemonTest::SetUp() { home_ = make_home("home"); }

void DaemonTest::TearDown() {
  if (HasFailure()) {
    for (const DataHome& h : homes_) {
      std::cerr << "--- " << h.daemon_log_path() << "\n" << read_file(h.daemon_log_path());
    }
  }
  for (const DataHome& h : homes_) {
    // The pid file also finds daemons that start_daemon_from ran from outside the home's run
    // folder, which the search by executable below would miss.
    kill_and_wait(daemon_pid(h));
    // Daemons that lost the start race may still wait for the home's lock, and would
    // take the home over once its daemon is gone: every process run from the home's
    // copy goes.
    for (pid_t pid : processes_run_from(h.run_dir() + "/")) kill_and_wait(pid);
  }
}

DataHome DaemonTest::make_home(const std::string& name) {
  auto home = resolve_home(dir_.str() + "/" + name);
  EXPECT_TRUE(home.ok());
  track(*home);
  return home.ok() ? *home : DataHome{};
}

pid_t start_daemon_from(const std::string& exe, const DataHome& home) {
  os::SpawnOptions options;
  options.argv = {exe, "--home", home.root, "daemon", "run"};
  options.new_session = true;
  std::error_code ec;
  os::ChildProcess child = os::ChildProcess::spawn(options, ec);
  EXPECT_FALSE(ec);
  os::DetachedChild detached = std::move(child).detach();
  // Copied out first, because detached is moved away on the next line.
  pid_t pid = detached.pid;
  os::reap_in_background(std::move(detached));
  // A killed daemon leaves its token and pid file behind, so a token alone proves nothing: the pid
  // file must name this process too.
  while (!read_daemon_token(home) || daemon_pid(home) != pid) {
    if (!process_alive(pid)) {
      ADD_FAILURE() << "daemon exited: " << read_file(home.daemon_log_path());
      // 0 is a value that process_alive and kill_and_wait accept as no process.
      return 0;
    }
    pause_ms(20);
  }
  // The token is written after the socket listens: it answers now.
  return pid;
}

}  // namespace vorn::test
