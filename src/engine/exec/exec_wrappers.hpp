#pragma once
// The texts that carry a command to a remote shell. vorn runs no program of its own on
// a host, so working folder, variables, secret values, sudo, the process id for a
// later kill and a POSIX shell (also under fish or csh logins) are all spelt out in
// the exec request's text and in the bytes written to the command's standard input.
//
// Two wrappers nest: wrap_shell_command, then wrap_remote_command, which the channel
// runner applies to every command. parse_pty_pid_line takes the process-id line back
// off the output.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/exec_records.hpp"
#include "core/result.hpp"

namespace vorn {

/// How a command runs: without sudo, through sudo that must not ask for a password,
/// or through sudo fed `password` (validated first, then cached for `sudo -n`).
struct SudoMode {
  bool enabled = false;
  std::optional<std::string> password;  // only meaningful when enabled

  static SudoMode none() { return {}; }
  static SudoMode without_password() { return {true, std::nullopt}; }
  static SudoMode with_password(std::string pw) { return {true, std::move(pw)}; }
};

/// What wrap_shell_command gives.
struct WrappedCommand {
  std::string command;  // still to pass through wrap_remote_command
  std::string stdin;    // password line, one line per secret value, then the caller's input
  std::vector<std::string> secrets;  // what captured output must hide: password first
};

/// The byte that starts the process-id line, then its text; the run's token and a ":"
/// follow (pid_line_prefix), then the pid and a line feed.
inline constexpr std::string_view kPidLinePrefix = "\x1EVORN_PID=";
/// The most bytes a process-id line holds between its prefix and its line feed.
inline constexpr std::size_t kPidTextLimit = 32;

/// Whether `name` may stand unquoted as a shell variable: [A-Za-z_][A-Za-z0-9_]*.
bool is_shell_variable_name(std::string_view name);

/// USAGE "invalid environment variable name '{}': ..." for the first name of either
/// list that is not a shell variable name (names are spliced into the command line).
Result<void> check_env_names(const EnvPairs& env, const EnvPairs& env_secrets);

/// Adds the working folder (`cd ... || exit 1`), the exported variables, the secret
/// variables (each read as one line of standard input, never on the command line)
/// and sudo around `command`; assembles the standard input and the values to mask.
/// Only as many secret variables are sent as both lists have entries.
///
/// Errors (USAGE), before anything is built: a variable name of `env` or
/// `env_secrets` that is not a shell variable name (it would be spliced into the
/// command line as shell code); a sudo password or a secret value that holds a line
/// feed (each travels as one line of standard input, so the rest would reach the
/// next reader).
Result<WrappedCommand> wrap_shell_command(std::string_view command,
                                          const std::optional<std::string>& cwd,
                                          const EnvPairs& env, const EnvPairs& env_secrets,
                                          const SudoMode& sudo, std::string_view stdin_bytes,
                                          std::span<const std::string> secret_values);

/// What a channel's exec request carries for `command`: one text that bash, dash,
/// zsh, ksh and the other POSIX shells, fish, csh and tcsh all read as the login
/// shell, with the command in it once. Its first output line, after whatever the
/// user's start-up files print, is the process-id line of `token` (letters and
/// digits): pid_line_prefix(token), the process id of the login shell (or of the shell
/// that replaced it) and LF, printed after terminal echo was switched off on a pty.
/// Nothing of it that the login shell runs redirects to a file (rbash refuses that). A
/// POSIX login shell then runs the command itself, in the shell that read the user's
/// start-up files, without positional parameters; fish and csh run it as `$VORN_SH -c
/// command`. VORN_SH is exported either way: the login shell when its name is a known
/// POSIX shell, else bash, else /bin/sh. A command with a byte that some login shell
/// treats specially inside single quotes (' ! \ and controls other than tab) travels
/// packed and is unpacked by the shell's own printf on the host; output, status, pid
/// line and process group are the same either way. With `posix_sh`, `command` is POSIX
/// sh text that replaces the shell (after the start-up files and the pid line), with
/// the login shell's SHLVL as its $1; rbash, which may not exec, runs it as a child.
std::string wrap_remote_command(std::string_view command, bool pty, std::string_view token,
                                bool posix_sh = false);

/// kPidLinePrefix, `token` and ":": what starts the process-id line of a run.
std::string pid_line_prefix(std::string_view token);

/// Where the process-id line lies in a buffer: from its prefix through the line feed
/// after it.
struct PidLineSpan {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the line feed
};

/// The first process-id line of `token` in `buf`; none while its prefix or the line
/// feed after it is missing. What a login shell's start-up files print comes before it.
std::optional<PidLineSpan> find_pid_line(std::string_view buf, std::string_view token);

/// Takes the process-id line of `token` out of `buf` wherever find_pid_line finds it
/// (line feed included). Gives the pid when the trimmed text is a decimal u32 (a
/// leading "+" allowed) above 1: pids 0 and 1 would make the kill signal every
/// process of the user. Without the whole line: none, buffer untouched.
std::optional<std::uint32_t> parse_pty_pid_line(std::string& buf, std::string_view token);

/// Cuts the process-id line of `token` out of standard output as it arrives, however
/// much the start-up files print before it: output goes on at once, but for the few
/// bytes that may begin the line, held until it is whole or proves to be none.
class PidLineCutter {
 public:
  explicit PidLineCutter(std::string_view token);
  /// Appends to `out` what of `chunk` (and of the bytes held before it) is output.
  void take(std::string_view chunk, std::string& out);
  /// At the stream's end: appends the bytes still held.
  void finish(std::string& out);
  /// The line was found (with or without a pid in it), or something that began
  /// like it proved to be none: nothing more is looked for.
  bool judged() const { return judged_; }
  /// The pid of the line, as parse_pty_pid_line gives it.
  std::optional<std::uint32_t> pid() const { return pid_; }

 private:
  std::string prefix_;
  std::string held_;  // bytes that may begin the line: a tail of the prefix, or the line
  bool judged_ = false;
  std::optional<std::uint32_t> pid_;
};

/// The script that ends the process group `pid`: TERM, up to 4 checks 0.5 s apart,
/// KILL. Once a check finds no process of the group left it prints
/// kill_confirmation(`token`) and exits 0; it exits 1 when the group survived KILL and
/// 2 when the check could not run (no ps). It must run in a POSIX sh (redirections).
std::string kill_script(std::uint32_t pid, std::string_view token);
/// The line the kill script prints once the group is gone.
std::string kill_confirmation(std::string_view token);

}  // namespace vorn
