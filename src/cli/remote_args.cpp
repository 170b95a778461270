/*
 * Repairs and checks the parts of a command line that name things on the remote host. One helper
 * picks those parts out of the parsed command as pointers, so the repair can write through them
 * and the checks look at the same set. The repair has to run first: a path it can turn back would
 * otherwise be refused by the checks. Prefix rules are built from the environment on each repair
 * and tried in order.
 */
#include "cli/remote_args.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace vorn {
namespace {

constexpr std::string_view kWindowsHint =
    "Git Bash (MSYS) rewrote a /unix/path into a Windows path. Prefix the call with "
    "MSYS_NO_PATHCONV=1, or write //tmp/x";

bool windows_form(std::string_view s) {
  return s.size() >= 3 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
         s[1] == ':' && s[2] == '/';
}

// Changes ASCII letters only, which keeps the byte length, so an offset found in the lowered text
// is valid in the original.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "C:\Users\me\" becomes "C:/Users/me", and a lone "/" becomes empty.
std::string slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The remote arguments of a command: path arguments, then command words.
struct RemoteArgs {
  // These point into the parsed command, so they hold only while it lives and its vectors are not
  // resized.
  std::vector<std::string*> paths;
  std::vector<std::string>* words = nullptr;
};

// In an upload only the last path is remote, in a download all but the last. Commands not listed
// here yield nothing to repair or check.
RemoteArgs remote_args(cli::Cli& cli) {
  RemoteArgs r;
  if (auto* x = std::get_if<cli::ExecArgs>(&cli.command)) {
    if (x->cwd) r.paths.push_back(&*x->cwd);
    r.words = &x->command;
  } else if (auto* l = std::get_if<cli::Logs>(&cli.command)) {
    if (l->file) r.paths.push_back(&*l->file);
  } else if (auto* u = std::get_if<cli::Upload>(&cli.command)) {
    if (!u->paths.empty()) r.paths.push_back(&u->paths.back());
  } else if (auto* d = std::get_if<cli::Download>(&cli.command)) {
    // Written as i + 1 < size because size - 1 would wrap around on an empty list.
    for (std::size_t i = 0; i + 1 < d->paths.size(); ++i) r.paths.push_back(&d->paths[i]);
  }
  return r;
}

constexpr std::array<std::string_view, 14> kVornOptions{
    "--cwd",  "--pty",   "--env",     "--json",     "--sudo",     "--home",       "--name",
    "--stdin", "--timeout", "--parallel", "--encoding", "--no-daemon", "--max-output", "--env-secret"};

bool has_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (is_unicode_white_space(utf8_next(s, pos))) return true;
  }
  return false;
}

}  // namespace

std::vector<PrefixRule> git_bash_prefixes(const EnvGetter& env, const MsysRootProbe& root) {
  std::vector<PrefixRule> rules;
  auto add = [&](std::optional<std::string> value, std::string replacement) {
    if (!value || !is_valid_utf8(*value)) return;
    std::string prefix = slashed(*value);
    if (!prefix.empty()) rules.push_back({std::move(prefix), std::move(replacement)});
  };
  // The order matters, since the first matching rule wins. The temp folder often lies inside the
  // user's profile, so it must come before USERPROFILE to give /tmp/x and not a long path under ~.
  add(env("TEMP"), "/tmp");
  add(env("TMP"), "/tmp");
  std::optional<std::string> msys;
  if (auto exepath = env("EXEPATH"); exepath && is_valid_utf8(*exepath)) {
    std::string p = slashed(*exepath);
    // EXEPATH may point below the root, so trailing parts are cut until none is left:
    // "C:/Git/usr/bin" loses "/bin", then "/usr", and gives "C:/Git".
    for (;;) {
      if (p.ends_with("/bin")) {
        p.resize(p.size() - 4);
      } else if (p.ends_with("/usr")) {
        p.resize(p.size() - 4);
      } else {
        break;
      }
    }
    msys = p;
  } else {
    msys = root();
    if (msys) msys = slashed(*msys);
  }
  // A bare drive such as "C:" has two characters and is skipped; as a rule it would strip the
  // drive from every path on it.
  if (msys && msys->size() >= 3) rules.push_back({*msys, ""});
  add(env("USERPROFILE"), "~");
  return rules;
}

std::optional<std::string> repair_argument(const std::string& arg,
                                           const std::vector<PrefixRule>& rules) {
  const std::string lower = lower_ascii(arg);
  for (const PrefixRule& rule : rules) {
    const std::size_t at = lower.find(lower_ascii(rule.prefix));
    if (at == std::string::npos) continue;
    const std::size_t end = at + rule.prefix.size();
    // The prefix must end at a path boundary: "C:/Git" matches "C:/Git/etc" but not "C:/GitHub/x".
    if (end != arg.size() && arg[end] != '/') continue;
    // It must also start the argument or follow '=', so "--file=C:/Git/etc/hosts" becomes
    // "--file=/etc/hosts".
    if (at != 0 && arg[at - 1] != '=') continue;
    std::string tail = arg.substr(end);
    std::string middle = rule.replacement + tail;
    // An argument that is exactly the MSYS root was "/" before the rewrite.
    if (middle.empty()) middle.push_back('/');
    std::string out = arg.substr(0, at) + middle;
    if (out == arg) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> git_bash_repair(cli::Cli& cli, const EnvGetter& env,
                                         const MsysRootProbe& root) {
  std::vector<std::string> repaired;
  if (!env("MSYSTEM")) return repaired;
  const std::vector<PrefixRule> rules = git_bash_prefixes(env, root);
  RemoteArgs args = remote_args(cli);
  auto fix = [&](std::string& s) {
    if (auto r = repair_argument(s, rules)) {
      s = *r;
      repaired.push_back(*r);
    }
  };
  if (args.words != nullptr) {
    for (std::string& w : *args.words) fix(w);
  }
  for (std::string* p : args.paths) fix(*p);
  return repaired;
}

Result<void> check_remote_arguments(const cli::Cli& cli) {
  // The cast only serves the shared helper, which takes a mutable command; nothing is written
  // through the pointers here.
  RemoteArgs args = remote_args(const_cast<cli::Cli&>(cli));
  for (const std::string* p : args.paths) {
    if (windows_form(*p)) {
      return Error::usage(fmt::format("remote path '{}' is a Windows path", *p))
          .with_hint(std::string(kWindowsHint));
    }
  }
  if (args.words == nullptr || args.words->empty()) return {};
  const std::vector<std::string>& words = *args.words;
  if (!words.front().empty() && words.front().front() == '-') {
    return Error::usage(
               fmt::format("unknown option '{}' (a remote command cannot start with '-')", words.front()))
        .with_hint("see `vorn <command> --help`; the remote command goes after `--`");
  }
  for (const std::string& w : words) {
    if (windows_form(w)) {
      return Error::usage(fmt::format("remote command argument '{}' is a Windows path", w))
          .with_hint(std::string(kWindowsHint));
    }
  }
  // White space in the first word suggests a whole command in one quoted string, as in -- 'df -h'
  // --timeout 5m. In -- ls --json the words are separate, so --json belongs to the remote command
  // and passes.
  if (words.size() >= 2 && has_white_space(words.front())) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Cut at '=' so that "--timeout=5m" is found as "--timeout"; without one the whole word is
      // compared.
      const std::string name = words[i].substr(0, words[i].find('='));
      if (std::find(kVornOptions.begin(), kVornOptions.end(), name) != kVornOptions.end()) {
        return Error::usage(fmt::format(
                   "vorn option '{}' appears after `--` and would be sent to the remote command",
                   words[i]))
            .with_hint("put vorn options before `--`: `vorn exec web1 --timeout 5m -- 'cmd'`");
      }
    }
  }
  return {};
}

}  // namespace vorn
