// The daemon tests' client process: requests through the client library, as a
// command-line client would, with the client's events in the home's event log.
//
// A fresh program, not a fork of the test: the test process has threads (the child
// reaper, a shutdown in flight, the blocking pool), and a forked child gets their
// locks without the threads that would release them. Under the address sanitizer of
// this tool chain that includes the allocator's own locks, so a child forked while
// another thread allocated hung in its first malloc.
//
//   daemon_client HOME EXE VERSION METHOD [THREADS] [--wait] [--held] [--leak-fd]
//
// VERSION is the build version to speak ("0.3.2+STAMP/PROTOCOL"); METHOD a request
// without params (ping, daemon_status, shutdown), or "spawn": the start alone, the
// copy of EXE put in place and started, with no request after it. EXE is then any
// program, which gets the daemon's arguments and is waited for; "ok", or "error
// message" with " | hint" when the error has one.
// THREADS requests run at once, each printed as "ok PID VERSION" or "error CODE:
// message | hint", joined by "|".
// --wait reads stdin to its end before starting (a start signal shared by several
// clients); --held writes "held\n" once its writes are tied to its home (as vorn's are
// from the moment it has resolved it), then waits as --wait does; --leak-fd holds a pipe
// without close-on-exec while the daemon starts, and writes its /proc/PID/fd target
// ("pipe:[INODE]") into HOME/leaked-fd.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client_request.hpp"
#include "client/daemon_spawn.hpp"
#include "core/event_log.hpp"
#include "core/home.hpp"
#include "core/version.hpp"
#include "os/child_process.hpp"
#include "support/run_async.hpp"

namespace vorn {
namespace {

std::string outcome(const Result<json::Value>& r) {
  if (!r.ok()) {
    return "error " + std::string(error_code_name(r.error().code)) + ": " + r.error().message +
           " | " + r.error().hint.value_or("");
  }
  const json::Value* pid = r->find("pid");
  const json::Value* version = r->find("version");
  return "ok " + std::to_string(pid && pid->is_u64() ? pid->as_u64() : 0) + " " +
         (version && version->is_string() ? version->as_string() : "");
}

Request unit_request(std::string_view method) {
  Request r;
  if (method == "shutdown") {
    r.params = req::Shutdown{};
  } else if (method == "daemon_status") {
    r.params = req::DaemonStatus{};
  } else {
    r.params = req::Ping{};
  }
  return r;
}

int run(int argc, char** argv) {
  if (argc < 5) {
    std::fputs(
        "usage: daemon_client HOME EXE VERSION METHOD [THREADS] [--wait] [--held] [--leak-fd]\n",
        stderr);
    return 2;
  }
  std::string version = argv[3];
  auto plus = version.find('+');
  auto slash = version.find('/');
  if (plus == std::string::npos || slash == std::string::npos) return 2;
  set_build_identity(version.substr(plus + 1, slash - plus - 1),
                     static_cast<unsigned>(std::stoul(version.substr(slash + 1))));
  auto home = resolve_home(std::string(argv[1]));
  if (!home.ok() || !anchor_home(*home).ok()) return 2;
  std::string exe = argv[2];
  std::string method = argv[4];
  int threads = 1;
  bool wait = false, held = false, leak = false;
  for (int i = 5; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--wait") {
      wait = true;
    } else if (a == "--held") {
      wait = held = true;
    } else if (a == "--leak-fd") {
      leak = true;
    } else {
      threads = std::stoi(std::string(a));
    }
  }
  // As in vorn itself: a refused connection is closed by the daemon, maybe before
  // the line went out (EPIPE, retried by the client library).
  ::signal(SIGPIPE, SIG_IGN);
  init_event_log(*home, event_log_bytes(32), 10, true);
  if (leak) {
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    // What the pipe looks like in /proc/PID/fd, for the test to look for in the
    // daemon: the daemon has pipes of its own.
    char target[64];
    ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), target, sizeof target);
    if (n <= 0) return 2;
    std::FILE* f = std::fopen((home->root + "/leaked-fd").c_str(), "w");
    if (f == nullptr) return 2;
    std::fwrite(target, 1, static_cast<std::size_t>(n), f);
    std::fclose(f);
  }
  if (held && ::write(1, "held\n", 5) != 5) return 2;
  if (wait) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  if (method == "spawn") {
    auto child = spawn_daemon_process(*home, exe);
    if (!child.ok()) {
      const Error& e = child.error();
      std::fputs(("error " + e.message + (e.hint ? " | " + *e.hint : "")).c_str(), stdout);
      return 0;
    }
    while (!os::try_reap(*child)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::fputs("ok", stdout);
    return 0;
  }
  std::vector<std::string> out(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ClientContext ctx{*home, false, exe};
      Request request = unit_request(method);
      out[static_cast<std::size_t>(t)] = outcome(test::run_async(client_request(ctx, request)));
    });
  }
  for (auto& t : pool) t.join();
  std::string text;
  for (const std::string& o : out) text += (text.empty() ? "" : "|") + o;
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) { return vorn::run(argc, argv); }
