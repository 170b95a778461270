#pragma once
// The frame every remote script runs in: one `sh -c` word inside the shell wrapper, a
// deadline, sudo, standard error masked of the sudo password, and the classes of the
// host's complaints. File operations, copies, sessions and probes all send their
// scripts through it; nothing is installed on the host.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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
/// with the --sudo or set-password hint where the host's text asks for it.
Error remote_file_error(std::string_view op, std::string_view path, const RunOutcome& out,
                        bool sudo);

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
