#pragma once
// Passwords of the test users that scripts/setup makes. They are random per
// machine and kept in root-only files under /etc/vorn-test, so no account on a
// test machine has a password anyone could know. And the users whose shell
// start-up file the tests and benchmarks write.

#include <string>

namespace vorn::test {

/// The first line of /etc/vorn-test/<name> ("" when it cannot be read).
std::string test_user_password(const std::string& name);

/// A user (made by scripts/setup) and the start-up file in its home that its login
/// shell reads for a command sent over SSH.
struct StartupUser {
  const char* user;
  const char* file;
};

/// bash reads ~/.bashrc when sshd starts it, zsh reads ~/.zshenv in every shell, and
/// sh (dash) reads nothing for a command: its ~/.profile is for logins only.
inline constexpr StartupUser kStartupUsers[] = {
    {"vornrcbash", ".bashrc"}, {"vornrczsh", ".zshenv"}, {"vornrcsh", ".profile"}};

/// Writes `u`'s start-up file, owned by the user. Each run of it appends the file's
/// name as a line to the file that VORN_STARTUP_LOG names and sleeps
/// VORN_STARTUP_SLEEP seconds, when the server sets them (sshd's SetEnv), and leaves
/// what a command run after it sees: the function startup_fn (prints
/// "startup-function"), the variable STARTUP_VAR ("startup-variable", not exported)
/// and /startup-path at the end of PATH. False when it cannot be written.
bool write_startup_file(const StartupUser& u);

}  // namespace vorn::test
