#pragma once
// The frame every remote script runs in: one `sh -c` word inside the shell wrapper, a
// deadline, sudo, standard error masked of the sudo password, and the classes of the
// host's complaints. File operations, copies, jobs and probes all send their scripts
// through it; nothing is installed on the host.
//
// The login shell may print before and after the script (a welcome line in ~/.bashrc,
// an exit trap): the frame marks the script's answer on both streams with a token of
// the request's own, and its callers see only what lies between the marks, with the
// script's own exit status. A shell that never reached the first mark ran nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "engine/exec/run_outcome.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {

/// Whether a file operation runs under sudo, and the stored password to feed it.
struct SudoContext {
  bool sudo = false;
  std::optional<std::string> password;
};

/// The fixed deadline of reads and of the edit's read step.
inline constexpr std::chrono::seconds kFileScriptDeadline{120};

/// "sh -c " and the script as one shell word.
std::string sh_c_command(std::string_view script);

/// How a script runs in the frame.
struct ScriptOptions {
  SudoContext sudo{};
  /// What a connection lost under the script after it went out gives (see LossAnswer).
  LossAnswer loss = LossAnswer::kError;
  SentMark sent{};  // marked once the script counts as sent
  /// Relative paths start in the login folder, as over SFTP; false leaves the script
  /// where the start-up files left the shell, as `ssh HOST cmd` does (a job's command).
  bool login_folder = true;
};

/// What the frame sends for `script`: the command for the shell wrapper (POSIX sh text
/// that replaces the login shell: wrap_remote_command's `posix_sh`), its standard
/// input, and the values to mask. Input, when there is any, begins with a line "exit"
/// sent at once: a shell that the start-up files put in the login shell's place and
/// that reads commands from standard input ends there instead of running the input.
/// The rest (a line with the token, which the script's sh reads up to, then the sudo
/// password and the caller's input) goes only once the begin mark came: nothing the
/// start-up files read can be the script's.
struct FramedScript {
  std::string command;
  std::string stdin;
  std::size_t at_once = 0;  // the bytes of `stdin` sent before the begin mark came
  std::string begin_mark;
  std::vector<std::string> secrets;
};
/// The frame of `script` with `token` (letters and digits) marking its answer.
Result<FramedScript> frame_script(std::string_view script, std::string_view stdin,
                                  const SudoContext& sudo, bool login_folder,
                                  std::string_view token);

/// What lay around the marks of a framed run.
struct FramedAnswer {
  bool began = false;      // the first mark came: the script ran
  std::string shell_text;  // outside the marks on both streams (start-up text, traps)
};
/// Cuts `out`'s two streams down to what lies between the marks of `token`, each read
/// on whichever stream its marks came (start-up files may join the streams), with no
/// mark of `token` left in either; with the end mark, its exit status becomes the
/// outcome's (the login shell's own end, an exit trap's, does not count). Without the
/// first mark both streams are emptied.
FramedAnswer take_framed_answer(RunOutcome& out, std::string_view token);

/// REMOTE: the login shell on `host` ended without running the script, with what it
/// said (`words`) and its exit status, and the hint for a shell that refuses commands
/// (a status other than 0) or for start-up files that end the shell.
Error login_shell_ran_nothing(std::string_view host, std::optional<std::uint32_t> status,
                              std::string_view words);

/// Runs `script` in the frame with `stdin` under `deadline`; the outcome holds only
/// the script's own answer (stderr masked of the sudo password). A run that ended
/// without the script having started is login_shell_ran_nothing, or
/// missing_program_error when the shell lacked what the frame runs first (sh, printf);
/// a deadline that passed leaves `timed_out` set, and a lost connection is handled as
/// `options.loss` says.
asio::awaitable<Result<RunOutcome>> run_remote_script(PooledConn conn, std::string script,
                                                      std::string stdin,
                                                      std::chrono::nanoseconds deadline,
                                                      ScriptOptions options = {});

/// run_remote_script with empty input and no sudo that must exit 0: its standard
/// output as UTF-8 text (invalid sequences replaced). TIMEOUT "remote command timed out
/// after {}s" when the limit passed (even after a status 0); a failed run whose error
/// text names a program the host lacks is missing_program_error; REMOTE "remote
/// command failed (exit Some(n)|None): {trimmed stderr}" otherwise.
asio::awaitable<Result<std::string>> run_remote_script_checked(PooledConn conn, std::string script,
                                                               std::chrono::nanoseconds deadline);

/// Runs `script` (through sh_c_command and the shell wrapper, under sudo when asked)
/// with `stdin` under `deadline`. Standard error comes back masked of the sudo password.
/// TIMEOUT "remote file operation timed out after {}s" when the deadline passed (see
/// remote_file_timeout); the exit status is the caller's to judge.
asio::awaitable<Result<RunOutcome>> run_remote_file_script(PooledConn conn,
                                                           std::chrono::nanoseconds deadline,
                                                           std::string script, std::string stdin,
                                                           SudoContext sudo);
/// run_remote_file_script without judging the end: a deadline that passed leaves
/// `timed_out` set, and a connection that ended under the script after it was sent
/// leaves `lost` set, with the output that came until then. `sent`, when given, is
/// marked once the script counts as sent.
asio::awaitable<Result<RunOutcome>> run_remote_script_outcome(PooledConn conn,
                                                              std::chrono::nanoseconds deadline,
                                                              std::string script, std::string stdin,
                                                              SudoContext sudo,
                                                              SentMark sent = nullptr);
/// A script that only reads, under the fixed deadline: TIMEOUT as above, and CONNECT
/// "{what}: the connection to {host} was lost ({cause})" when the connection ended
/// under it, with the hint to check the host and run the request again.
asio::awaitable<Result<RunOutcome>> run_file_script(PooledConn conn, std::string what,
                                                    std::string script, std::string stdin,
                                                    SudoContext sudo);
/// TIMEOUT "remote file operation timed out after {}s" with the deadline's whole seconds.
/// When the connection to `host` stalled under the script (`out.stalled`), it goes on
/// ": nothing came from {host} for {}s; the connection to it stalled and is given up",
/// with the hint to check the host, then `again`.
Error remote_file_timeout(std::chrono::nanoseconds deadline, const RunOutcome& out,
                          std::string_view host, std::string_view again);

/// "{op} {path}: {trimmed stderr}": NOT_FOUND for a missing file, REMOTE otherwise,
/// with the --sudo or set-password hint where the host's text asks for it. With `host`,
/// a program the host's shell could not find is named instead (missing_program_error).
Error remote_file_error(std::string_view op, std::string_view path, const RunOutcome& out,
                        bool sudo, std::string_view host = {});

/// The program a shell said it could not find, in `text` (standard error, or what the
/// login shell said): "bash: line 1: tr: command not found", "sh: 1: tr: not found",
/// "zsh:1: command not found: tr", "fish: Unknown command: tr", "tr: Command not
/// found.". None for a path ("sh: 1: ./x: not found") or any other complaint.
std::optional<std::string> missing_program(std::string_view text);

/// REMOTE "{host} has no `{program}` on its PATH", with the hint to install it there or
/// to add the folder that holds it to the PATH the account's start-up files set.
Error missing_program_error(std::string_view host, std::string_view program);

/// `folder` + "/" + `name` (trailing slashes of the folder dropped); `name` alone for
/// an empty folder or ".".
std::string join_remote_path(std::string_view folder, std::string_view name);

/// The login user's home folder, asked outside sudo (whose shell sees root's $HOME).
asio::awaitable<Result<std::string>> login_home(PooledConn conn);
/// `path` with a leading "~" or "~/" replaced by `home`; other paths unchanged.
std::string expand_tilde(std::string_view path, std::string_view home);
/// For a sudo request, `path` with its leading "~" resolved to the login user's home
/// (one extra command); otherwise `path` as it is, left for the host's $HOME.
asio::awaitable<Result<std::string>> path_for_sudo(PooledConn conn, std::string path, bool sudo);

}  // namespace vorn
