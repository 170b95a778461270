#pragma once
// A hold on a test server's commands: each command a login asks for waits at the
// gate once the server has taken it and before its shell runs any of it (so before
// vorn's pid line), until the test opens the gate. What must come first (a time
// limit that runs out, a path that goes quiet) is made to happen while the command
// waits there, instead of racing a sleep against the machine's speed.

#include <string>

#include "support/temp_dir.hpp"

namespace vorn::test {

class LoginGate {
 public:
  /// A closed gate, in a folder every test login may use.
  LoginGate();

  /// The sshd_config line that makes every command of the server's logins pass
  /// this gate (SshdOptions::extra_config).
  std::string force_command() const;
  void open() const;
  void close() const;
  /// How many commands have come to the gate so far, held or let through.
  int arrivals() const;
  /// Waits until `count` commands have come to the gate; false when they have not
  /// within a minute (a guard against a hang, not a time limit of the test).
  bool wait_arrivals(int count) const;

 private:
  TempDir dir_;
};

}  // namespace vorn::test
