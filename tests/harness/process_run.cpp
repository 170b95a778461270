#include "harness/process_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "os/child_process.hpp"

namespace vorn::test {

ProgramRun run_program(const std::vector<std::string>& argv) {
  ProgramRun r;
  std::error_code ec;
  os::SpawnOptions o{argv, os::ChildStdio::null(), os::ChildStdio::pipe(), os::ChildStdio::pipe(),
                     false};
  auto child = os::ChildProcess::spawn(o, ec);
  if (ec) {
    r.err = ec.message();
    return r;
  }
  os::UniqueFd out = child.take_stdout(), err = child.take_stderr();
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  auto st = child.wait();
  if (st && st->signal == 0) r.exit_code = st->code;
  return r;
}

std::vector<std::string> with_parent_death_signal(std::vector<std::string> argv) {
  // A test binary that crashes (a sanitizer abort) runs no destructor: the
  // server must still end with it. The signal comes when the thread that
  // started the server ends, and tests start servers on their main thread.
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (::access(kSetpriv, X_OK) != 0) return argv;
  argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "TERM", "--"});
  return argv;
}

bool in_ci() {
  const char* v = std::getenv("CI");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

}  // namespace vorn::test
