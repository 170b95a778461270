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

// Marks are the byte 0x1E, the token, a letter and a line feed: "B" and "E" around
// standard output's answer (its end mark holds the script's exit status before the
// line feed), "b" and "e" around standard error's. printf makes the 0x1E: the command
// text, which a shell tracing itself may echo, holds only "\036".
std::string mark(std::string_view token, char kind) {
  return fmt::format("\x1E{}{}\n", token, kind);
}
std::string end_prefix(std::string_view token, char kind) {
  return fmt::format("\x1E{}{}", token, kind);
}

// The first line of a framed run's input, sent at once: a shell that the start-up files
// put in the login shell's place and that reads commands from its input ends there.
constexpr std::string_view kInputGuard = "exit\n";

// What the script's own sh reads before anything else reads the input: every line up
// to the token's, which vorn sends once the begin mark came. Whatever the start-up
// files read of the input (the guard, part of it) was sent before it.
std::string input_sync(std::string_view token) {
  return fmt::format("while IFS= read -r __vorn_g; do [ \"$__vorn_g\" = {} ] && break; done; ",
                     token);
}

// One stream's answer: from its begin mark through its end mark's line.
struct Answer {
  std::size_t mark = 0;   // where the begin mark starts
  std::size_t from = 0;   // the answer's first byte
  std::size_t to = 0;     // one past its last byte
  std::size_t after = 0;  // one past the end mark's line
  std::optional<std::uint32_t> status;
};

// The answer marked by `begin` and `end` in `text`, at or after `from`. Without its end
// mark (a script cut off) it runs to the end of `text`.
std::optional<Answer> find_answer(std::string_view text, std::size_t from, std::string_view begin,
                                  std::string_view end) {
  const std::size_t b = text.find(begin, from);
  if (b == std::string_view::npos) return std::nullopt;
  Answer a;
  a.mark = b;
  a.from = b + begin.size();
  const std::size_t e = text.find(end, a.from);
  if (e == std::string_view::npos) {
    a.to = a.after = text.size();
    return a;
  }
  a.to = e;
  std::size_t lf = text.find('\n', e);
  if (lf == std::string_view::npos) lf = text.size();
  const std::string_view digits = text.substr(e + end.size(), lf - e - end.size());
  if (!digits.empty()) a.status = read_decimal<std::uint32_t>(digits);
  a.after = lf < text.size() ? lf + 1 : lf;
  return a;
}

// `text` without any mark of `token`: one of its own is never content.
void drop_marks(std::string& text, std::string_view token) {
  const std::string lead = "\x1E" + std::string(token);
  std::size_t at = 0;
  while ((at = text.find(lead, at)) != std::string::npos) {
    std::size_t end = at + lead.size();
    if (end < text.size() && std::string_view("BbEe").find(text[end]) != std::string_view::npos) {
      ++end;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end < text.size() && text[end] == '\n') {
        text.erase(at, end + 1 - at);
        continue;
      }
    }
    at += lead.size();
  }
}

// What lies outside the spans [from, to) of `text`, in order.
std::string outside(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>> spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t at = 0;
  for (const auto& [from, to] : spans) {
    if (from > at) out.append(text.substr(at, from - at));
    at = std::max(at, to);
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace

Result<FramedScript> frame_script(std::string_view script, std::string_view stdin,
                                  const SudoContext& sudo, bool login_folder,
                                  std::string_view token) {
  const SudoMode mode = !sudo.sudo      ? SudoMode::none()
                        : sudo.password ? SudoMode::with_password(*sudo.password)
                                        : SudoMode::without_password();
  const bool guarded = !stdin.empty() || mode.password;
  // The input is taken up to the token's line before anything else reads it: by the
  // script's own sh, or, when the sudo password comes first, by an sh in front of the
  // password's reader. Never by the login shell, whose `read` may take more than a
  // line (ksh).
  const std::string sync = input_sync(token);
  const std::string inner =
      guarded && !mode.password ? sync + std::string(script) : std::string(script);
  // Without sudo the script runs in the frame's own sh, which prints the end marks from
  // its EXIT trap whichever way the script ends (a script that sets traps of its own or
  // execs runs in an sh of its own, so that neither can take the frame's trap away);
  // under sudo, the command that sudo and its password's reader need.
  std::string body;
  WrappedCommand w;
  if (mode.enabled) {
    VORN_ASSIGN(w, wrap_shell_command(sh_c_command(inner), std::nullopt, {}, {}, mode, stdin, {}));
    body = std::move(w.command);
    if (guarded && mode.password) {
      body = sh_c_command(sync + "eval \"exec $1\"") + " vorn " + shell_quote(body);
    }
  } else {
    // Any "trap" or "exec" in the text (a name too) is taken for one: the sh of its
    // own costs only time.
    const bool in_frame = script.find("trap") == std::string_view::npos &&
                          script.find("exec") == std::string_view::npos;
    body = in_frame ? inner : sh_c_command(inner);
    w.stdin = stdin;
  }
  // The frame runs in sh (POSIX whatever the login shell), which replaces the login
  // shell: one process less than a child of it. Start-up files may have joined
  // standard error to standard output (`exec 2>&1`): the script's error text is then
  // held apart in a variable (a trailing "." keeps its last line feeds) and follows
  // the answer between marks of its own, on the same stream, instead of running into
  // the answer.
  const std::string frame = fmt::format(
      "__vorn_c() {{ {1}\n}}; "
      "if [ /dev/stdout -ef /dev/stderr ]; then "
      "printf '\\036%sB\\n' {0}; "
      "{{ __vorn_e=$( ( __vorn_c ) 2>&1 1>&3 3>&-; __vorn_rc=$?; printf .; exit $__vorn_rc); "
      "__vorn_rc=$?; }} 3>&1; "
      "printf '\\036%sE%s\\n' {0} \"$__vorn_rc\"; "
      "printf '\\036%sb\\n%s\\036%se\\n' {0} \"${{__vorn_e%.}}\" {0} >&2; "
      "exit \"$__vorn_rc\"; fi; "
      "printf '\\036%sB\\n' {0}; printf '\\036%sb\\n' {0} >&2; "
      "trap '__vorn_rc=$?; printf \"\\036%sE%s\\n\" {0} \"$__vorn_rc\"; "
      "printf \"\\036%se\\n\" {0} >&2' EXIT; "
      "__vorn_c",
      token, body);
  FramedScript out;
  // The frame is sh text that replaces the login shell, with the login shell's SHLVL as
  // $1: bash lowers it for what it execs, and a bash that a script starts (a job's
  // command) would otherwise count as the login shell and read ~/.bashrc again.
  out.command = "case $1 in ?*) SHLVL=$1; export SHLVL;; esac; set --; ";
  if (login_folder) out.command += "cd 2>/dev/null || cd /; ";
  out.command += frame;
  if (guarded) {
    out.stdin = kInputGuard;
    out.at_once = kInputGuard.size();
    out.stdin += token;
    out.stdin += '\n';
  }
  out.stdin += w.stdin;
  out.secrets = std::move(w.secrets);
  out.begin_mark = mark(token, 'B');
  return out;
}

FramedAnswer take_framed_answer(RunOutcome& out, std::string_view token) {
  FramedAnswer answer;
  // Each answer is read on whichever stream its marks came: start-up files may have
  // joined standard error to standard output, or the other way round.
  std::string* streams[2] = {&out.stdout, &out.stderr};
  const std::string out_begin = mark(token, 'B'), out_end = end_prefix(token, 'E');
  const std::string err_begin = mark(token, 'b'), err_end = end_prefix(token, 'e');
  int out_on = -1;
  std::optional<Answer> out_answer;
  for (int i = 0; i < 2 && !out_answer; ++i) {
    out_answer = find_answer(*streams[i], 0, out_begin, out_end);
    if (out_answer) out_on = i;
  }
  answer.began = out_answer.has_value();
  if (!answer.began) {
    answer.shell_text = std::move(out.stdout);
    answer.shell_text += out.stderr;
    out.stdout.clear();
    out.stderr.clear();
    return answer;
  }
  // Standard error's answer, on its own stream or after standard output's.
  int err_on = -1;
  std::optional<Answer> err_answer;
  for (int i : {1, 0}) {
    err_answer = find_answer(*streams[i], i == out_on ? out_answer->after : 0, err_begin, err_end);
    if (err_answer) {
      err_on = i;
      break;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> spans[2];
  spans[out_on].emplace_back(out_answer->mark, out_answer->after);
  if (err_answer) spans[err_on].emplace_back(err_answer->mark, err_answer->after);
  std::string content =
      streams[out_on]->substr(out_answer->from, out_answer->to - out_answer->from);
  std::string errors =
      err_answer ? streams[err_on]->substr(err_answer->from, err_answer->to - err_answer->from)
                 : std::string();
  answer.shell_text = outside(out.stdout, spans[0]) + outside(out.stderr, spans[1]);
  drop_marks(content, token);
  drop_marks(errors, token);
  drop_marks(answer.shell_text, token);
  out.stdout = std::move(content);
  out.stderr = std::move(errors);
  if (out_answer->status) {
    out.exit_status = out_answer->status;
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
  CommandForm form;
  form.posix_sh = true;
  if (f.at_once < f.stdin.size()) form.gate = InputGate{f.at_once, f.begin_mark};
  auto running =
      run_remote_command(std::move(conn), std::move(f.command), std::move(f.stdin), deadline,
                         options.loss, std::move(options.sent), std::move(form));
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
    // A shell that lacks what the frame's own first steps run (sh under fish or csh,
    // printf under a shell without it built in) did reach the command.
    if (auto program = missing_program(answer.shell_text);
        program && (*program == "sh" || *program == "printf")) {
      co_return missing_program_error(host, *program);
    }
    co_return login_shell_ran_nothing(host, out.exit_status, answer.shell_text);
  }
  co_return out;
}

asio::awaitable<Result<std::string>> run_remote_script_checked(PooledConn conn, std::string script,
                                                               std::chrono::nanoseconds deadline) {
  const std::string host = conn->alias;
  VORN_CO_ASSIGN(RunOutcome run,
                 co_await run_remote_script(std::move(conn), std::move(script), "", deadline));
  if (!run.timed_out && run.exit_status != 0u) {
    if (auto program = missing_program(utf8_lossy(run.stderr))) {
      co_return missing_program_error(host, *program);
    }
  }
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
                        bool sudo, std::string_view host) {
  const std::string err = utf8_lossy(out.stderr);
  if (auto program = missing_program(err); program && !host.empty()) {
    Error missing = missing_program_error(host, *program);
    missing.message = fmt::format("{} {}: {}", op, path, missing.message);
    return missing;
  }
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

namespace {

// A program's name as a shell looks it up on PATH: no slash, no blank.
bool is_program_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '+' || c == '-';
  });
}

// What a line says was not found, by the shells' own wording: the word before the
// ending (after the last ": ") or after the phrase.
std::optional<std::string> program_not_found(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  for (std::string_view ending : {": command not found", ": not found", ": Command not found."}) {
    if (!line.ends_with(ending)) continue;
    std::string_view before = line.substr(0, line.size() - ending.size());
    const std::size_t colon = before.rfind(": ");
    if (colon != std::string_view::npos) before.remove_prefix(colon + 2);
    if (is_program_name(before)) return std::string(before);
    return std::nullopt;
  }
  for (std::string_view phrase : {"command not found: ", "Unknown command: "}) {
    const std::size_t at = line.find(phrase);
    if (at == std::string_view::npos) continue;
    std::string_view name = line.substr(at + phrase.size());
    if (name.size() >= 2 && (name.front() == '\'' || name.front() == '"') &&
        name.back() == name.front()) {
      name = name.substr(1, name.size() - 2);
    }
    if (is_program_name(name)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> missing_program(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (auto name = program_not_found(line)) return name;
  }
  return std::nullopt;
}

Error missing_program_error(std::string_view host, std::string_view program) {
  return Error(ErrorCode::kRemote, fmt::format("{} has no `{}` on its PATH", host, program),
               fmt::format("install {0} on {1}, or add the folder that holds it to the PATH in "
                           "the account's start-up files (~/.profile, ~/.bashrc); `vorn exec {1} "
                           "command -v {0}` shows what that PATH finds",
                           program, host));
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
