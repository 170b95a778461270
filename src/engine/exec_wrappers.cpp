#include "engine/exec_wrappers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/shell_quote.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

// The shell that runs the secret reader and sudo's command: the one wrap_pty_command
// chose, else the login shell, else /bin/sh. Expanded on the host, not here.
constexpr std::string_view kShellWord = R"("${VORN_SH:-${SHELL:-/bin/sh}}")";

constexpr std::string_view kExecArgs = R"(exec "$0" -c "$1")";

// Validates the password read from the first input line. A missing mktemp fails the
// check: a predictable name in /tmp could be a planted symlink. sudo's stdout is left
// alone and the sudo part below ends with `; exit $?`: with either changed, sudo 1.9
// on Debian 12 does not find the credentials this check cached (bash as sh, or a pty).
constexpr std::string_view kSudoCheck =
    "__vorn_f=$(umask 077; mktemp 2>/dev/null) || { unset __vorn_pw; "
    "printf 'vorn: sudo: %s [%s]\\n' 'cannot make a private temporary file' 'mktemp failed' >&2; "
    "exit 126; }; "
    "printf '%s\\n' \"$__vorn_pw\" | sudo -S -p '' -v 2>\"$__vorn_f\"; "
    "__vorn_rc=$?; "
    "unset __vorn_pw; "
    "__vorn_e=$(cat \"$__vorn_f\" 2>/dev/null); "
    "rm -f \"$__vorn_f\"; "
    "if [ $__vorn_rc -ne 0 ]; then "
    "case \"$__vorn_e\" in "
    "*'not in the sudoers'*|*'is not allowed'*|*'may not run sudo'*|*'afraid I can'*|"
    "*'not permitted'*) __vorn_m=\"user $(id -un 2>/dev/null) may not use sudo on this host\" ;; "
    "*'terminal is required'*|*requiretty*|*'no tty'*) __vorn_m='sudo requires a terminal here "
    "(Defaults requiretty): use exec --pty or a session' ;; "
    "*'incorrect password'*|*'try again'*|*'Authentication failed'*|*'authentication failure'*|"
    "*'no password was provided'*) __vorn_m='wrong sudo password' ;; "
    "*'not found'*) __vorn_m='sudo is not installed' ;; "
    "*) __vorn_m='sudo -v failed' ;; "
    "esac; "
    "printf 'vorn: sudo: %s [%s]\\n' \"$__vorn_m\" \"$(printf '%s' \"$__vorn_e\" | tr '\\n' ' ')\" "
    ">&2; "
    "exit 126; fi; ";

constexpr std::string_view kPosixShells =
    "sh|bash|zsh|dash|ksh|ksh93|mksh|oksh|loksh|pdksh|ash|yash|posh";

constexpr std::string_view kEvalPrefix =
    R"~(exec sh -c 'eval "$(printf %s "$1" | tr "\001\002\003\004" "\047\012\041\134")"' vorn ')~";

// printf %b reads \0ooo in dash and in bash; the text is an argument, never the format.
constexpr std::string_view kEscapedEvalPrefix = R"~(exec sh -c 'eval "$(printf %b "$1")"' vorn ')~";

bool has_line_feed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

Result<void> check_inputs(const EnvPairs& env, const EnvPairs& env_secrets, const SudoMode& sudo,
                          std::span<const std::string> secret_values) {
  VORN_TRY(check_env_names(env, env_secrets));
  if (sudo.enabled && sudo.password && has_line_feed(*sudo.password)) {
    return Error::usage("the sudo password contains a line break; it cannot be passed to sudo");
  }
  const std::size_t sent = std::min(env_secrets.size(), secret_values.size());
  for (std::size_t i = 0; i < sent; ++i) {
    if (has_line_feed(secret_values[i])) {
      return make_error(ErrorCode::kUsage,
                        "the secret value of '{}' contains a line break; secret values are sent "
                        "as one line of standard input",
                        env_secrets[i].first);
    }
  }
  return ok_result();
}

bool is_posix_special_for_login_shells(unsigned char c) {
  // Controls (LF ends a csh word), the quote, csh's history "!", fish's and printf's
  // backslash, and DEL.
  return c < 0x20 || c == 0x7F || c == '\'' || c == '!' || c == '\\';
}

// The pid line and the choice of the POSIX shell, which then runs `command_word`. The
// printf format is given in `quote` (' or "): both keep its backslashes for printf.
std::string pid_and_shell_script(bool pty, char quote, std::string_view command_word) {
  std::string out;
  if (pty) out += "stty -echo 2>/dev/null; ";
  out += fmt::format(R"(printf {0}\036VORN_PID=%s\n{0} "$$"; )", quote);
  out += fmt::format(
      R"(S=${{SHELL:-/bin/sh}}; case "${{S##*/}}" in {}) ;; *) S=$(command -v bash 2>/dev/null || echo /bin/sh) ;; esac; [ -x "$S" ] || S=/bin/sh; VORN_SH=$S; export VORN_SH; exec "$S" -c {})",
      kPosixShells, command_word);
  return out;
}

// Bytes that every login shell keeps as they are inside single quotes: not the quote,
// csh's history "!" and line end, fish's backslash, nor other controls.
bool travels_plain_in_single_quotes(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F || c == '\'' || c == '!' || c == '\\';
  });
}

}  // namespace

bool is_shell_variable_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

Result<void> check_env_names(const EnvPairs& env, const EnvPairs& env_secrets) {
  for (const EnvPairs* list : {&env, &env_secrets}) {
    for (const auto& [name, value] : *list) {
      if (!is_shell_variable_name(name)) {
        return make_error(ErrorCode::kUsage,
                          "invalid environment variable name '{}': use letters, digits and '_', "
                          "not starting with a digit",
                          name);
      }
    }
  }
  return ok_result();
}

Result<WrappedCommand> wrap_shell_command(std::string_view command,
                                          const std::optional<std::string>& cwd,
                                          const EnvPairs& env, const EnvPairs& env_secrets,
                                          const SudoMode& sudo, std::string_view stdin_bytes,
                                          std::span<const std::string> secret_values) {
  VORN_TRY(check_inputs(env, env_secrets, sudo, secret_values));

  std::string line;
  if (cwd) {
    // A folder named like an option ("-P", "-") would make cd go elsewhere (home, the
    // previous folder) and the command run there instead of failing.
    const std::string folder = cwd->starts_with('-') ? "./" + *cwd : *cwd;
    line += fmt::format("cd {} || exit 1; ", remote_path_arg(folder));
  }
  for (const auto& [name, value] : env)
    line += fmt::format("export {}={}; ", name, shell_quote(value));
  line += command;

  std::string inner;
  for (std::size_t i = 0; i < env_secrets.size(); ++i) {
    inner +=
        fmt::format("IFS= read -r __vorn_s{0}; export {1}=\"$__vorn_s{0}\"; unset __vorn_s{0}; ", i,
                    env_secrets[i].first);
  }
  inner += kExecArgs;

  WrappedCommand out;
  if (sudo.enabled) {
    std::string sudo_part =
        fmt::format("sudo -n -- sh -c {} {} {}", shell_quote(inner), kShellWord, shell_quote(line));
    if (sudo.password) {
      std::string script = "IFS= read -r __vorn_pw; ";
      script += kSudoCheck;
      script += sudo_part;
      script += "; exit $?";
      out.command = "sh -c " + shell_quote(script);
    } else {
      out.command = "sh -c " + shell_quote(sudo_part);
    }
  } else if (!env_secrets.empty()) {
    out.command = fmt::format("sh -c {} {} {}", shell_quote(inner), kShellWord, shell_quote(line));
  } else {
    out.command = std::move(line);
  }

  if (sudo.enabled && sudo.password) {
    out.stdin += *sudo.password;
    out.stdin += '\n';
    out.secrets.push_back(*sudo.password);
  }
  const std::size_t sent = std::min(env_secrets.size(), secret_values.size());
  for (std::size_t i = 0; i < sent; ++i) {
    out.stdin += secret_values[i];
    out.stdin += '\n';
    out.secrets.push_back(secret_values[i]);
  }
  out.stdin += stdin_bytes;
  return out;
}

std::string wrap_pty_command(std::string_view command, bool pty) {
  return pid_and_shell_script(pty, '\'', shell_quote(command));
}

std::string wrap_eval_command(std::string_view text) {
  const bool holds_placeholder =
      std::any_of(text.begin(), text.end(), [](char c) { return c >= '\x01' && c <= '\x04'; });
  std::string out;
  if (holds_placeholder) {
    out.reserve(kEscapedEvalPrefix.size() + text.size() + 1);
    out += kEscapedEvalPrefix;
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (is_posix_special_for_login_shells(byte)) {
        out += fmt::format("\\0{:03o}", byte);
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
    return out;
  }
  out.reserve(kEvalPrefix.size() + text.size() + 1);
  out += kEvalPrefix;
  for (char c : text) {
    switch (c) {
      case '\'':
        out.push_back('\x01');
        break;
      case '\n':
        out.push_back('\x02');
        break;
      case '!':
        out.push_back('\x03');
        break;
      case '\\':
        out.push_back('\x04');
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string wrap_remote_command(std::string_view command, bool pty) {
  if (!travels_plain_in_single_quotes(command)) {
    return wrap_eval_command(wrap_pty_command(command, pty));
  }
  // The script is fixed and holds none of the bytes above, so the login shell hands it
  // to sh as it is, with the command as $1: nothing to decode, no eval.
  std::string out = "exec sh -c '";
  out += pid_and_shell_script(pty, '"', R"("$1")");
  out += "' vorn '";
  out += command;
  out += '\'';
  return out;
}

std::optional<std::uint32_t> parse_pty_pid_line(std::string& buf) {
  if (buf.size() < kPidLinePrefix.size() ||
      std::string_view(buf).substr(0, kPidLinePrefix.size()) != kPidLinePrefix) {
    return std::nullopt;
  }
  const std::size_t lf = buf.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  const std::string_view raw =
      std::string_view(buf).substr(kPidLinePrefix.size(), lf - kPidLinePrefix.size());
  const std::optional<std::string_view> trimmed = trim_unicode_whitespace(raw);
  if (!trimmed) return std::nullopt;

  std::optional<std::uint32_t> pid;
  std::string_view digits = *trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.size() <= 10) {
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok && n <= 0xFFFFFFFFull && n > 1) pid = static_cast<std::uint32_t>(n);
  }
  buf.erase(0, lf + 1);
  return pid;
}

std::string kill_script(std::uint32_t pid) {
  std::string out = "p=" + std::to_string(pid) + "; ";
  out +=
      R"(alive() { (ps -A -o pgid= 2>/dev/null || ps -o pgid= 2>/dev/null) | awk -v p="$p" '$1==p {f=1} END {exit !f}'; }; )";
  out +=
      "kill -TERM -$p 2>/dev/null || kill -TERM $p 2>/dev/null; "
      "for i in 1 2 3 4; do alive || exit 0; sleep 0.5 2>/dev/null || sleep 1; done; "
      "kill -KILL -$p 2>/dev/null || kill -KILL $p 2>/dev/null; "
      "sleep 0.5 2>/dev/null || sleep 1; "
      "alive && exit 1; "
      "exit 0";
  return out;
}

}  // namespace vorn
