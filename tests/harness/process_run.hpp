#pragma once
// Runs a reference program (ssh-keygen, ssh, nc) to completion for a test.

#include <string>
#include <vector>

namespace vorn::test {

struct ProgramRun {
  int exit_code = -1;  // -1 when it could not start or was killed
  std::string out;
  std::string err;
};

/// Runs argv (argv[0] searched on PATH) with stdin from /dev/null.
ProgramRun run_program(const std::vector<std::string>& argv);

/// argv run with SIGTERM sent to it when the thread that starts it ends (a test
/// server must not outlive a crashed test binary).
std::vector<std::string> with_parent_death_signal(std::vector<std::string> argv);

/// True when the environment variable CI is set (to anything but "" or "0"):
/// tests that need a test host must then fail instead of skipping.
bool in_ci();

}  // namespace vorn::test
