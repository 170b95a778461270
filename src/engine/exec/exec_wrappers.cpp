#include "engine/exec/exec_wrappers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/shell_quote.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

// The shell that runs the secret reader and sudo's command: the one wrap_remote_command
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

// Bytes that every login shell keeps as they are inside single quotes: not the quote,
// csh's history "!" and line end, fish's backslash, nor other controls.
bool travels_plain_in_single_quotes(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F || c == '\'' || c == '!' || c == '\\';
  });
}

// The pid line, first on the output (terminal echo switched off before it on a pty),
// with the run's token: no start-up text can hold it. Its format is given in double
// quotes: the text around it holds no single quote. Nothing in what the login shell
// itself runs redirects to a file: rbash refuses that ("restricted: cannot redirect
// output") and says so on every command's standard error.
std::string pid_line(bool pty, std::string_view token) {
  std::string out;
  if (pty) out += "stty -echo; ";
  out += fmt::format(R"(printf "\036VORN_PID={}:%s\n" "$$"; )", token);
  return out;
}

// The POSIX shell that runs what the wrappers start after the login shell (the
// command under fish or csh, secret variables, sudo, jobs): the login shell when its
// name is a known POSIX shell, else bash, else /bin/sh; exported as VORN_SH.
std::string shell_choice() {
  return fmt::format(
      R"(VORN_SH=${{SHELL:-/bin/sh}}; case "${{VORN_SH##*/}}" in {}) ;; *) VORN_SH=$(command -v bash || echo /bin/sh) ;; esac; [ -x "$VORN_SH" ] || VORN_SH=/bin/sh; export VORN_SH; )",
      kPosixShells);
}

// The command as one single-quoted word that every login shell passes on unchanged,
// and the POSIX steps that take the command back from that word, given as "$2".
struct CommandWord {
  std::string word;
  std::string_view unpack;   // empty, or sets $1 to the command followed by "."
  std::string_view command;  // the command, as it stands inside double quotes
};

// A command with a byte that some login shell treats specially inside single quotes
// travels with each such byte written as a printf %b escape, which every POSIX shell's
// printf reads alike: a line feed as \n, any other (the backslash too) as \0ooo. No
// backslash is then followed by a backslash or a quote, which fish would change
// inside single quotes. The text is an argument, never the format. printf is built
// into the shells, so the unpacking starts no program a host's PATH could lack.
// bash and zsh print into a variable (printf -v) instead of a command substitution,
// which costs them a fork per command. Command substitution drops trailing line
// feeds: the packed text ends with a "." that the shell takes off again, so a command
// that ends with a line feed keeps it.
constexpr std::string_view kUnpackEscaped =
    R"~(if [ -n "${BASH_VERSION-}${ZSH_VERSION-}" ]; then printf -v __vorn_w %b "$2"; set -- "$__vorn_w"; unset __vorn_w; else set -- "$(printf %b "$2")"; fi; )~";

CommandWord command_word(std::string_view command) {
  if (travels_plain_in_single_quotes(command)) return {std::string(command), "", "$2"};
  std::string word;
  word.reserve(command.size() + command.size() / 8 + 8);
  for (char c : command) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      word += "\\n";
    } else if (is_posix_special_for_login_shells(byte)) {
      // Three digits after the 0 always: a digit that follows cannot join the number.
      word += "\\0";
      word.push_back(static_cast<char>('0' + (byte >> 6)));
      word.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
      word.push_back(static_cast<char>('0' + (byte & 7)));
    } else {
      word.push_back(c);
    }
  }
  word.push_back('.');
  return {std::move(word), kUnpackEscaped, "${1%.}"};
}

// `script` as one unquoted word for csh, tcsh and fish: a backslash before every byte
// but letters, digits and _/.,:=+-. It holds no ', ! or control byte, which csh could
// not take that way.
std::string unquoted_word(std::string_view script) {
  std::string out;
  out.reserve(script.size() * 2);
  for (char c : script) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("_/.,:=+-").find(c) != std::string_view::npos;
    if (!plain) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Nine bytes after which POSIX shells stand outside quotes and csh, tcsh and fish
// inside a single-quoted word: fish reads \' inside single quotes as a quote, csh
// ends a double-quoted word at \". A bare ' then swaps the two sides.
constexpr std::string_view kSwitch = R"('\'"'\"'")";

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

// sshd hands the text to the login shell, which has just read its start-up files
// (~/.bashrc, ~/.zshenv): a POSIX login shell runs the command itself, as under
// `ssh HOST cmd`, so those files run once and what they left (functions, variables,
// PATH) is there; only fish and csh start the POSIX shell. The command travels once,
// as the one word that all of them read alike. With X for kSwitch, CMD for that word
// and JUNK for words that nobody uses, the shells read:
//   POSIX:      true JUNK ; set -- JUNK CMD JUNK ; <pid line, VORN_SH> eval "set --; CMD"
//   csh, fish:  true JUNK ; exec sh -c <pid line, VORN_SH, exec "$VORN_SH" -c CMD> vorn JUNK CMD
//   JUNK
// and with `posix_sh` "exec sh -c CMD sh SHLVL" (rbash: "sh -c CMD sh") in place
// of the eval and of the inner exec. POSIX shells end at a comment that swallows the
// last bytes, which bring csh and fish out of their quotes. Either way the shell that
// prints its pid is the login shell's process or the one that replaced it, which the
// command runs in or under.
std::string wrap_remote_command(std::string_view command, bool pty, std::string_view token,
                                bool posix_sh) {
  const CommandWord cmd = command_word(command);
  const std::string pid = pid_line(pty, token);
  // A POSIX sh command replaces the login shell (rbash may not exec: it runs it as a
  // child), named "sh" as an `sh -c` is, in what it says. bash lowers SHLVL for what it
  // execs: the value goes along as $1.
  const std::string run_in_sh = fmt::format(R"(exec sh -c "{}" sh "${{SHLVL-}}")", cmd.command);
  std::string sh_script = pid + shell_choice();
  sh_script += cmd.unpack;
  if (posix_sh) {
    sh_script += run_in_sh;
  } else {
    sh_script += R"(exec "$VORN_SH" -c ")";
    sh_script += cmd.command;
    sh_script += '"';
  }

  std::string out = "true ";
  out += kSwitch;
  out += "' ; exec sh -c ";
  out += unquoted_word(sh_script);
  out += " vorn ' ; set -- '\\' '";
  out += cmd.word;
  out += "' ";
  out += kSwitch;
  out += " ; ";
  out += pid;
  out += shell_choice();
  out += cmd.unpack;
  if (posix_sh) {
    out +=
        fmt::format(R"(case $- in *r*) sh -c "{}" sh;; *) {};; esac #'\')", cmd.command, run_in_sh);
  } else {
    out += R"(eval "set --; )";
    out += cmd.command;
    out += R"(" #'\')";
  }
  return out;
}

std::string pid_line_prefix(std::string_view token) {
  return fmt::format("{}{}:", kPidLinePrefix, token);
}

namespace {

// The pid of a line's text between its prefix and line feed: a decimal u32 above 1
// (a leading "+" allowed, white space around it trimmed).
std::optional<std::uint32_t> pid_of(std::string_view raw) {
  const std::optional<std::string_view> trimmed = trim_unicode_whitespace(raw);
  if (!trimmed) return std::nullopt;
  std::string_view digits = *trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.size() > 10) return std::nullopt;
  if (auto n = read_decimal<std::uint32_t>(digits); n && *n > 1) return n;
  return std::nullopt;
}

}  // namespace

std::optional<PidLineSpan> find_pid_line(std::string_view buf, std::string_view token) {
  const std::string prefix = pid_line_prefix(token);
  const std::size_t begin = buf.find(prefix);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t lf = buf.find('\n', begin + prefix.size());
  if (lf == std::string_view::npos) return std::nullopt;
  return PidLineSpan{begin, lf + 1};
}

std::optional<std::uint32_t> parse_pty_pid_line(std::string& buf, std::string_view token) {
  const std::optional<PidLineSpan> line = find_pid_line(buf, token);
  if (!line) return std::nullopt;
  const std::size_t prefix = pid_line_prefix(token).size();
  const std::optional<std::uint32_t> pid = pid_of(
      std::string_view(buf).substr(line->begin + prefix, line->end - 1 - line->begin - prefix));
  buf.erase(line->begin, line->end - line->begin);
  return pid;
}

PidLineCutter::PidLineCutter(std::string_view token) : prefix_(pid_line_prefix(token)) {}

void PidLineCutter::take(std::string_view chunk, std::string& out) {
  if (judged_) {
    out.append(chunk);
    return;
  }
  held_.append(chunk);
  const std::size_t begin = held_.find(prefix_);
  if (begin == std::string::npos) {
    // Only a tail that may be the start of the prefix waits for the next bytes.
    std::size_t keep = 0;
    for (std::size_t i = held_.size() - std::min(held_.size(), prefix_.size() - 1);
         i < held_.size(); ++i) {
      if (std::string_view(prefix_).starts_with(std::string_view(held_).substr(i))) {
        keep = held_.size() - i;
        break;
      }
    }
    out.append(held_, 0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
    return;
  }
  const std::size_t text = begin + prefix_.size();
  const std::size_t lf = held_.find('\n', text);
  // A pid has at most ten digits: a longer text after the prefix is no pid line.
  if ((lf == std::string::npos ? held_.size() : lf) - text > kPidTextLimit) {
    judged_ = true;
    out.append(held_);
    held_.clear();
    return;
  }
  if (lf == std::string::npos) {
    out.append(held_, 0, begin);
    held_.erase(0, begin);
    return;
  }
  pid_ = pid_of(std::string_view(held_).substr(text, lf - text));
  judged_ = true;
  out.append(held_, 0, begin);
  out.append(held_, lf + 1);
  held_.clear();
}

void PidLineCutter::finish(std::string& out) {
  out.append(held_);
  held_.clear();
}

std::string kill_script(std::uint32_t pid, std::string_view token) {
  // `alive` answers 0 while a process of the group is left, 1 once none is, and 2 when
  // ps listed nothing at all (no ps, or a ps that failed): it lists itself otherwise.
  // Only a check that ran may say "gone", and only with the request's token, which no
  // start-up file of the login shell can print.
  std::string out = "p=" + std::to_string(pid) + "; ";
  out +=
      R"(alive() { (ps -A -o pgid= 2>/dev/null || ps -o pgid= 2>/dev/null) | awk -v p="$p" '{n++} $1==p {f=1} END {exit f ? 0 : (n ? 1 : 2)}'; }; )";
  out += fmt::format(
      R"(gone() {{ alive; r=$?; [ $r = 1 ] && {{ printf '%s_%s\n' VORN_GONE {}; exit 0; }}; [ $r = 2 ] && exit 2; }}; )",
      token);
  out +=
      "kill -TERM -$p 2>/dev/null || kill -TERM $p 2>/dev/null; "
      "for i in 1 2 3 4; do gone; sleep 0.5 2>/dev/null || sleep 1; done; "
      "kill -KILL -$p 2>/dev/null || kill -KILL $p 2>/dev/null; "
      "sleep 0.5 2>/dev/null || sleep 1; "
      "gone; "
      "exit 1";
  return out;
}

std::string kill_confirmation(std::string_view token) {
  return fmt::format("VORN_GONE_{}\n", token);
}

}  // namespace vorn
