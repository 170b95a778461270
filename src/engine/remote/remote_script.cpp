// The frame of remote scripts: one `sh -c` word inside the shell wrapper, marks around
// its answer, a deadline, sudo, masked error output and the classes of the host's
// complaints.

#include "engine/remote/remote_script.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/random_id.hpp"
#include "core/secure_memory.hpp"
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

// Marks are the byte 0x1E, the token, then "B" and a line feed (begin), or "E", on
// standard output the script's exit status, and a line feed (end). printf makes the
// 0x1E: the command text, which a shell tracing itself may echo, holds only "\036".
std::string begin_mark(std::string_view token) { return fmt::format("\x1E{}B\n", token); }
std::string end_mark(std::string_view token) { return fmt::format("\x1E{}E", token); }

// The first line of a framed run's input, read by the frame itself.
constexpr std::string_view kInputGuard = "exit\n";
constexpr std::string_view kReadGuard = "IFS= read -r __vorn_g; ";

// Cuts `text` to what lies between its begin and end marks (all after the begin mark
// when the end is missing) and appends what lies outside to `shell`; without a begin
// mark `text` stays as it is. The status is the end mark's, when it carries one.
struct MarkedSpan {
  bool began = false;
  std::optional<std::uint32_t> status;
};

MarkedSpan cut_to_marks(std::string& text, std::string_view token, std::string& shell) {
  MarkedSpan span;
  const std::string begin = begin_mark(token);
  const std::size_t b = text.find(begin);
  if (b == std::string::npos) return span;
  span.began = true;
  const std::size_t from = b + begin.size();
  const std::size_t e = text.find(end_mark(token), from);
  shell.append(text, 0, b);
  if (e == std::string::npos) {
    text.erase(0, from);
    return span;
  }
  std::size_t lf = text.find('\n', e);
  if (lf == std::string::npos) lf = text.size();
  const std::string_view digits =
      std::string_view(text).substr(e + end_mark(token).size(), lf - e - end_mark(token).size());
  if (!digits.empty()) span.status = read_decimal<std::uint32_t>(digits);
  if (lf < text.size()) shell.append(text, lf + 1);
  text = text.substr(from, e - from);
  return span;
}

}  // namespace

Result<FramedScript> frame_script(std::string_view script, std::string_view stdin,
                                  const SudoContext& sudo, bool login_folder,
                                  std::string_view token) {
  const SudoMode mode = !sudo.sudo      ? SudoMode::none()
                        : sudo.password ? SudoMode::with_password(*sudo.password)
                                        : SudoMode::without_password();
  const bool guarded = !stdin.empty() || mode.password;
  // The guard is read before anything else reads the input: by the script's own sh,
  // or, when the sudo password comes first, by an sh in front of the password's reader.
  // Never by the login shell, whose `read` may take more than a line (ksh).
  const std::string inner = guarded && !mode.password
                                ? std::string(kReadGuard) + std::string(script)
                                : std::string(script);
  VORN_ASSIGN(WrappedCommand w,
              wrap_shell_command(sh_c_command(inner), std::nullopt, {}, {}, mode, stdin, {}));
  std::string command = std::move(w.command);
  if (guarded && mode.password) {
    command = sh_c_command(std::string(kReadGuard) + "eval \"exec $1\"") + " vorn " +
              shell_quote(command);
  }
  FramedScript out;
  // The login shell runs this text, rbash too: nothing in it redirects to a file but
  // the cd, which rbash (that may not cd either) skips.
  if (login_folder) out.command = "case $- in *r*) ;; *) cd 2>/dev/null || cd /;; esac; ";
  out.command += fmt::format(
      "printf '\\036%s\\n' {0}B; printf '\\036%s\\n' {0}B >&2; {1}; __vorn_rc=$?; "
      "printf '\\036%sE%s\\n' {0} \"$__vorn_rc\"; printf '\\036%sE\\n' {0} >&2; exit "
      "\"$__vorn_rc\"",
      token, command);
  if (guarded) out.stdin = kInputGuard;
  out.stdin += w.stdin;
  out.secrets = std::move(w.secrets);
  return out;
}

FramedAnswer take_framed_answer(RunOutcome& out, std::string_view token) {
  FramedAnswer answer;
  const MarkedSpan on_out = cut_to_marks(out.stdout, token, answer.shell_text);
  answer.began = on_out.began;
  if (!answer.began) {
    answer.shell_text = std::move(out.stdout);
    answer.shell_text += out.stderr;
    out.stdout.clear();
    out.stderr.clear();
    return answer;
  }
  (void)cut_to_marks(out.stderr, token, answer.shell_text);
  if (on_out.status) {
    out.exit_status = on_out.status;
    out.signal.reset();
  }
  return answer;
}

Error login_shell_ran_nothing(std::string_view host, std::optional<std::uint32_t> status,
                              std::string_view words) {
  // What the shell said, on one line and not too long to quote.
  std::string said;
  for (char c : trim_unicode_whitespace(words).value_or(std::string_view())) {
    const auto byte = static_cast<unsigned char>(c);
    said.push_back(byte < 0x20 || byte == 0x7F ? ' ' : c);
    if (said.size() >= 300) break;
  }
  said = utf8_lossy(said);
  const std::string exit = status ? std::to_string(*status) : std::string("none");
  Error e(ErrorCode::kRemote,
          said.empty()
              ? fmt::format("the login shell on {} ran no command: it ended without a word "
                            "(exit {})",
                            host, exit)
              : fmt::format("the login shell on {} ran no command: it answered \"{}\" (exit {})",
                            host, said, exit));
  if (status == 0u) {
    e.hint =
        "the account's start-up files end the shell before a command runs (an `exit` or `exec` "
        "in ~/.bashrc, ~/.zshenv or ~/.profile): let them `return` early when the shell is not "
        "interactive";
  } else {
    e.hint = fmt::format(
        "the account's shell refuses commands (such as /usr/sbin/nologin or /bin/false): give it "
        "a shell that runs them (as root: `chsh -s /bin/bash USER`), or log in to {} as another "
        "user",
        host);
  }
  return e;
}

asio::awaitable<Result<RunOutcome>> run_remote_script(PooledConn conn, std::string script,
                                                      std::string stdin,
                                                      std::chrono::nanoseconds deadline,
                                                      ScriptOptions options) {
  const std::string host = conn->alias;
  const std::string token = random_id(16);
  Result<FramedScript> framed =
      frame_script(script, stdin, options.sudo, options.login_folder, token);
  if (options.sudo.password) secure_wipe(*options.sudo.password);
  if (!framed.ok()) co_return std::move(framed).error();
  FramedScript f = std::move(*framed);
  auto running = run_remote_command(std::move(conn), std::move(f.command), std::move(f.stdin),
                                    deadline, options.loss, std::move(options.sent));
  Result<RunOutcome> ran = co_await std::move(running);
  if (!ran.ok()) {
    for (std::string& v : f.secrets) secure_wipe(v);
    co_return ran;
  }
  RunOutcome out = std::move(*ran);
  FramedAnswer answer = take_framed_answer(out, token);
  if (!f.secrets.empty()) {
    out.stderr = mask_secret_values(utf8_lossy(out.stderr), f.secrets);
    answer.shell_text = mask_secret_values(utf8_lossy(answer.shell_text), f.secrets);
  }
  for (std::string& v : f.secrets) secure_wipe(v);
  if (!answer.began && !out.timed_out && !out.lost && !out.cancelled) {
    co_return login_shell_ran_nothing(host, out.exit_status, answer.shell_text);
  }
  co_return out;
}

asio::awaitable<Result<std::string>> run_remote_script_checked(PooledConn conn, std::string script,
                                                               std::chrono::nanoseconds deadline) {
  VORN_CO_ASSIGN(RunOutcome run,
                 co_await run_remote_script(std::move(conn), std::move(script), "", deadline));
  co_return checked_output(run, deadline);
}

namespace {

asio::awaitable<Result<RunOutcome>> run_script(PooledConn conn, std::chrono::nanoseconds deadline,
                                               std::string script, std::string stdin,
                                               SudoContext sudo, LossAnswer loss,
                                               SentMark sent = nullptr) {
  // Built before the call: g++ 12 destroys a braced temporary argument of a coroutine
  // twice.
  ScriptOptions options;
  options.sudo = std::move(sudo);
  options.loss = loss;
  options.sent = std::move(sent);
  co_return co_await run_remote_script(std::move(conn), std::move(script), std::move(stdin),
                                       deadline, std::move(options));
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
  VORN_CO_ASSIGN(std::string home,
                 co_await run_remote_script_checked(std::move(conn), "printf '%s\\n' \"$HOME\"",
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
