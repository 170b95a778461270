#pragma once
// Remote commands for tests that need one still running when they act (to cancel,
// kill or refuse next to it): a short sleep can end first on a loaded machine.

#include <string>
#include <vector>

namespace vorn::test {

/// Hands out `sleep` commands weeks long, each of a number of seconds of its own,
/// so that no other test, nor another test run beside this one, runs the same
/// command line. The test host is this machine: those still running when the
/// test ends are killed then.
class EndlessSleeps {
 public:
  EndlessSleeps() = default;
  EndlessSleeps(const EndlessSleeps&) = delete;
  EndlessSleeps& operator=(const EndlessSleeps&) = delete;
  ~EndlessSleeps() { end_all(); }

  /// A command line that no one else runs: "sleep N".
  std::string next();
  /// Kills each command handed out that still runs.
  void end_all();
  /// Whether a process of this machine is `command` itself: not a shell or a vorn
  /// client whose command line merely holds it.
  static bool running(const std::string& command);

 private:
  std::vector<std::string> handed_out_;
};

}  // namespace vorn::test
