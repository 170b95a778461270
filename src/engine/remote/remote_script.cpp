// The frame of remote file scripts: one `sh -c` word inside the shell wrapper, a
// deadline, sudo, masked error output and the classes of the host's complaints.

#include "engine/remote/remote_script.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/shell_quote.hpp"
#include "core/text_helpers.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "engine/exec/exec.hpp"
#include "engine/exec/exec_wrappers.hpp"
#include "engine/ssh/sftp.hpp"
#include "engine/ssh/silence_watch.hpp"

namespace vorn {
std::string sh_c_command(std::string_view script) { return "sh -c " + shell_quote(script); }

namespace {

asio::awaitable<Result<RunOutcome>> run_script(PooledConn conn, std::chrono::nanoseconds deadline,
                                               std::string script, std::string stdin,
                                               SudoContext sudo, LossAnswer loss,
                                               SentMark sent = nullptr) {
  const SudoMode mode = !sudo.sudo      ? SudoMode::none()
                        : sudo.password ? SudoMode::with_password(*sudo.password)
                                        : SudoMode::without_password();
  VORN_CO_ASSIGN(WrappedCommand w,
                 wrap_shell_command(sh_c_command(script), std::nullopt, {}, {}, mode, stdin, {}));
  VORN_CO_ASSIGN(RunOutcome out,
                 co_await run_remote_command(std::move(conn), w.command, std::move(w.stdin),
                                             deadline, loss, std::move(sent)));
  if (!w.secrets.empty()) out.stderr = mask_secret_values(utf8_lossy(out.stderr), w.secrets);
  co_return out;
}

}  // namespace

Error remote_file_timeout(std::chrono::nanoseconds deadline, const RunOutcome& out,
                          std::string_view host, std::string_view again) {
  Error e = make_error(ErrorCode::kTimeout, "remote file operation timed out after {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
  if (!out.stalled) return e;
  e.message += ": " + stalled_connection_text(host, out.stalled->silence);
  return std::move(e).with_hint(
      fmt::format("check the host with `vorn host test {}`, then {}", host, again));
}

asio::awaitable<Result<RunOutcome>> run_remote_file_script(PooledConn conn,
                                                           std::chrono::nanoseconds deadline,
                                                           std::string script, std::string stdin,
                                                           SudoContext sudo) {
  const std::string host = conn->alias;
  VORN_CO_ASSIGN(RunOutcome out,
                 co_await run_script(std::move(conn), deadline, std::move(script), std::move(stdin),
                                     std::move(sudo), LossAnswer::kError));
  if (out.timed_out) co_return remote_file_timeout(deadline, out, host, "run the request again");
  co_return out;
}

asio::awaitable<Result<RunOutcome>> run_remote_script_outcome(PooledConn conn,
                                                              std::chrono::nanoseconds deadline,
                                                              std::string script, std::string stdin,
                                                              SudoContext sudo, SentMark sent) {
  co_return co_await run_script(std::move(conn), deadline, std::move(script), std::move(stdin),
                                std::move(sudo), LossAnswer::kOutcome, std::move(sent));
}

asio::awaitable<Result<RunOutcome>> run_file_script(PooledConn conn, std::string what,
                                                    std::string script, std::string stdin,
                                                    SudoContext sudo) {
  const std::string host = conn->alias;
  VORN_CO_ASSIGN(RunOutcome out, co_await run_remote_script_outcome(
                                     std::move(conn), kFileScriptDeadline, std::move(script),
                                     std::move(stdin), std::move(sudo)));
  if (out.timed_out) {
    co_return remote_file_timeout(kFileScriptDeadline, out, host, "run the request again");
  }
  // The script only looks: a lost connection leaves nothing to tell but the loss.
  if (out.lost) {
    co_return sftp_connection_lost(what, host, out.lost->cause, "run the request again");
  }
  co_return out;
}

Error remote_file_error(std::string_view op, std::string_view path, const RunOutcome& out,
                        bool sudo) {
  const std::string err = utf8_lossy(out.stderr);
  const std::string trimmed(trim_unicode_whitespace(err).value_or(std::string_view()));
  Error e(ErrorCode::kRemote, fmt::format("{} {}: {}", op, path, trimmed));
  const std::string lower = ascii_lower(trimmed);
  if (lower.find("no such file") != std::string::npos) {
    e.code = ErrorCode::kNotFound;
  } else if (!sudo && lower.find("permission denied") != std::string::npos) {
    e.hint = "retry with --sudo";
  } else if (lower.find("password is required") != std::string::npos ||
             lower.find("authentication failed") != std::string::npos) {
    e.hint = "store the sudo password with `vorn host set-password <host> --sudo`";
  }
  return e;
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == ".") return std::string(name);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return fmt::format("{}/{}", folder, name);
}

asio::awaitable<Result<std::string>> login_home(PooledConn conn) {
  VORN_CO_ASSIGN(std::string home, co_await run_remote_command_checked(
                                       std::move(conn), sh_c_command("printf '%s\\n' \"$HOME\""),
                                       std::chrono::seconds(30)));
  while (!home.empty() && (home.back() == '\n' || home.back() == '\r')) home.pop_back();
  if (home.empty() || home.front() != '/') {
    co_return Error(ErrorCode::kRemote,
                    "the login user's home folder is unknown on the host ($HOME is not set)");
  }
  co_return home;
}

std::string expand_tilde(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) return fmt::format("{}/{}", home, path.substr(2));
  return std::string(path);
}

asio::awaitable<Result<std::string>> path_for_sudo(PooledConn conn, std::string path, bool sudo) {
  // Under sudo the script's shell sees root's $HOME: "~" must name the login user's.
  if (!sudo || !(path == "~" || path.starts_with("~/"))) co_return path;
  VORN_CO_ASSIGN(auto home, co_await login_home(std::move(conn)));
  co_return expand_tilde(path, home);
}

}  // namespace vorn
