/*
 * Reads OpenSSH client configuration and works out which options apply to a host name. The text is
 * first flattened into a list of entries, with the content of included files placed where their
 * Include line stood. options_for then walks that list in order, switching an active flag at each
 * Host or Match and keeping the first value of most keywords, so the order of entries decides the
 * result. concrete_hosts uses the same list to find the names that can be offered as hosts. Files
 * that cannot be read are skipped, while include loops and an exceeded file budget become error
 * entries.
 */
#include "store/ssh_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "store/user_env.hpp"

namespace vorn {
namespace {

// There is no step in the loop header because utf8_next moves i past the character it decodes.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) out.push_back(utf8_next(text, i));
  return out;
}

// Per-parse bookkeeping of Include: the files being read (to stop loops) and
// how many were read (to bound fan-out that nests without looping).
struct IncludeState {
  // Canonical paths of the files open right now, outermost first; a file leaves the list once it
  // has been read.
  std::vector<std::string> stack;
  int files_read = 0;
  bool budget_reported = false;
};

// Declared ahead because the two functions call each other: include_file reads a file's entries,
// and an Include among them leads back to include_file.
void read_entries_in(std::string_view text, const std::string& base, int depth,
                     std::vector<ConfigEntry>& entries, IncludeState& state);

void include_file(const std::string& path, const std::string& base, int depth,
                  std::vector<ConfigEntry>& entries, IncludeState& state) {
  std::error_code ec;
  // Symbolic links and ".." are resolved first, so a loop is noticed even when the file is reached
  // under another spelling of its path.
  const std::string canonical = std::filesystem::canonical(path, ec).string();
  if (ec) return;  // missing or unreachable: skipped like any unreadable file
  // Looks only at files still being read, so including one file twice side by side is allowed. The
  // outermost text arrives without a path and is not on the stack; if it includes itself, the loop
  // is reported one level further down.
  if (std::find(state.stack.begin(), state.stack.end(), canonical) != state.stack.end()) {
    entries.push_back({ConfigEntry::Kind::kError,
                       fmt::format("Include: {} includes itself (include loop)", path),
                       {}});
    return;
  }
  // The count covers the whole parse, not one branch, because a few files that each include
  // several others multiply quickly without forming a loop. The flag keeps the message to a single
  // entry however many files are left out.
  if (state.files_read >= ssh_config::kMaxIncludedFiles) {
    if (!state.budget_reported) {
      state.budget_reported = true;
      entries.push_back({ConfigEntry::Kind::kError,
                         fmt::format("Include: more than {} files; the rest were not read",
                                     ssh_config::kMaxIncludedFiles),
                         {}});
    }
    return;
  }
  auto text = ssh_config::read_config_text(path);
  if (!text) return;
  ++state.files_read;
  state.stack.push_back(canonical);
  // The base folder is passed on unchanged, so relative paths in nested files start from the same
  // folder as those in the outermost one.
  read_entries_in(*text, base, depth + 1, entries, state);
  state.stack.pop_back();
}

void read_entries_in(std::string_view text, const std::string& base, int depth,
                     std::vector<ConfigEntry>& entries, IncludeState& state) {
  std::size_t pos = 0;
  // With no line feed left, nl is the text's size and pos becomes one more, which ends the loop
  // after the last line.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trim_white_space(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> words = ssh_config::split_words(line);
    if (words.empty()) continue;
    std::string keyword = ascii_lower(words[0]);
    words.erase(words.begin());
    if (keyword == "host") {
      entries.push_back({ConfigEntry::Kind::kHost, std::move(keyword), std::move(words)});
    } else if (keyword == "match") {
      entries.push_back({ConfigEntry::Kind::kMatch, std::move(keyword), std::move(words)});
    } else if (keyword == "include" && depth < ssh_config::kMaxIncludeDepth) {
      for (const auto& arg : words) {
        for (const auto& file : ssh_config::expand_include(arg, base)) {
          include_file(file, base, depth, entries, state);
        }
      }
    } else {
      entries.push_back({ConfigEntry::Kind::kOption, std::move(keyword), std::move(words)});
    }
  }
}

// Keywords whose values add up over all matching sections; for other keywords options_for keeps
// the first value.
bool is_collecting(std::string_view kw) {
  return kw == "identityfile" || kw == "certificatefile" || kw == "localforward" ||
         kw == "remoteforward" || kw == "dynamicforward" || kw == "sendenv";
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// Match criteria that are not evaluated but do own the next word. In "Match exec true host web"
// the word "true" has to be stepped over, or it would be taken for a criterion itself.
bool takes_argument(std::string_view criterion) {
  return criterion == "exec" || criterion == "tagged" || criterion == "version" ||
         criterion == "command" || criterion == "sessiontype" || criterion == "localnetwork";
}

}  // namespace

// The keyword must be given in lower case, as that is how options are stored. An unset keyword
// gives an empty list.
std::vector<std::string> ParsedConfig::values(std::string_view keyword) const {
  auto it = options.find(std::string(keyword));
  return it == options.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::string> ParsedConfig::first(std::string_view keyword) const {
  auto it = options.find(std::string(keyword));
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Matches the whole text, "*" standing for any run and "?" for one character. Both sides are
// compared as code points, so "?" takes one accented letter and not one of its bytes.
bool glob_match(std::string_view pattern_text, std::string_view text_in, bool ignore_case) {
  const std::u32string pat = code_points(ignore_case ? unicode_lower(pattern_text) : pattern_text);
  const std::u32string txt = code_points(ignore_case ? unicode_lower(text_in) : text_in);
  std::size_t p = 0, t = 0;
  std::size_t star = std::u32string::npos, resume = 0;
  while (t < txt.size()) {
    // A star in the pattern is kept out of the literal comparison, so it works as a wildcard even
    // where the text holds a star too.
    if (p < pat.size() && (pat[p] == U'?' || (pat[p] != U'*' && pat[p] == txt[t]))) {
      ++p;
      ++t;
    } else if (p < pat.size() && pat[p] == U'*') {
      star = p++;
      resume = t;
    } else if (star != std::u32string::npos) {
      // Lets the latest star swallow one more character and tries again. For "a*bc" on "abbc", the
      // star first takes nothing, "c" fails against the second "b", the star then takes the first
      // "b" and the rest matches. Earlier stars need no second try, as the latest one can absorb
      // whatever they would have.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  // Stars left over match nothing at all; any other remainder means the text was too short.
  return p == pat.size();
}

std::string expand_tilde(std::string_view text) {
  // Only a tilde followed by a slash or backslash is expanded. "~" alone, "~user/x" and a path
  // without a known home folder come back as they were.
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    if (auto home = home_folder()) {
      std::string out = utf8_lossy(*home);
      if (out.empty() || out.back() != '/') out += '/';
      out += text.substr(2);
      return out;
    }
  }
  return std::string(text);
}

namespace ssh_config {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_config_text(const std::string& path) {
  // Tested before opening, because opening a named pipe could block until a writer appears.
  if (!is_regular_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Copying an empty file sets the fail bit of ss and not the bad bit of in, so emptiness is not
  // taken for a read error.
  if (in.bad()) return std::nullopt;
  std::string text = std::move(ss).str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> default_path() {
  // The variable wins whenever it is set, and its value is used as it stands, without tilde
  // expansion here.
  if (const char* v = std::getenv("VORN_SSH_CONFIG")) return std::string(v);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / ".ssh" / "config").string();
}

// Splits a line into a keyword and its arguments, minding quotes, escapes and comments. Host="a b"
// c gives the three words Host, a b and c.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool started = false;  // the current word was begun by a quote
  bool in_quotes = false;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto store = [&] {
    // The flag lets "" through as an empty word, while a run of blanks produces none.
    if (!cur.empty() || started) words.push_back(cur);
    cur.clear();
    started = false;
  };
  while (i < n) {
    const char c = line[i];
    if (c == '"') {
      in_quotes = !in_quotes;
      started = true;
      ++i;
    } else if (c == '\\' && i + 1 < n && (line[i + 1] == '"' || line[i + 1] == '\\')) {
      cur += line[i + 1];
      started = true;
      i += 2;
    } else if (in_quotes) {
      cur += c;
      ++i;
    } else if (c == '#' && cur.empty() && !started) {
      break;
    } else if (std::size_t ws = white_space_len(line, i)) {
      store();
      i += ws;
    } else if (c == '=' && words.empty() && !cur.empty()) {
      store();
      ++i;
    } else {
      cur += c;
      ++i;
    }
  }
  store();
  // In "HostName = web" the sign stands between blanks and was stored as a word of its own; it is
  // dropped here.
  std::erase(words, "=");
  return words;
}

void read_entries(std::string_view text, const std::string& base, int depth,
                  std::vector<ConfigEntry>& entries) {
  // Fresh for each call, so the file budget and the loop check start anew with every parse.
  IncludeState state;
  read_entries_in(text, base, depth, entries, state);
}

std::vector<std::string> expand_include(std::string_view arg, const std::string& base) {
  const std::filesystem::path expanded(expand_tilde(arg));
  const std::filesystem::path full =
      expanded.is_absolute() ? expanded : std::filesystem::path(base) / expanded;
  const std::string last = full.filename().string();
  // Wildcards are looked for in the last path component only. A plain path is returned without a
  // check that it exists; include_file skips it if it does not.
  if (last.find_first_of("*?") == std::string::npos) return {full.string()};
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(full.parent_path(), ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::string path = (full.parent_path() / name).string();
    if (glob_match(last, name, false) && is_regular_file(path)) out.push_back(path);
  }
  // A directory is listed in no fixed order. As the first value of an option wins, sorting makes
  // the result the same on every run.
  std::sort(out.begin(), out.end());
  return out;
}

// Tests a name against patterns parted by blanks or commas, ignoring case. With "*.lan,!db.lan",
// web.lan matches and db.lan does not.
bool patterns_match(const std::vector<std::string>& words, std::string_view name) {
  bool matched = false;
  for (const auto& word : words) {
    std::size_t start = 0;
    while (start <= word.size()) {
      std::size_t comma = word.find(',', start);
      if (comma == std::string::npos) comma = word.size();
      std::string_view piece(word.data() + start, comma - start);
      start = comma + 1;
      if (piece.empty()) continue;
      if (piece[0] == '!') {
        // A negated hit rules the name out at once, wherever it stands in the list. A negated miss
        // proves nothing, so a list of negations alone matches no name.
        if (glob_match(piece.substr(1), name, true)) return false;
      } else if (glob_match(piece, name, true)) {
        matched = true;
      }
    }
  }
  return matched;
}

ParsedConfig parse_file(std::string_view text, const std::string& base, std::string_view name,
                        const std::optional<std::string>& user) {
  std::vector<ConfigEntry> entries;
  read_entries(text, base, 0, entries);
  return options_for(entries, name, user);
}

ParsedConfig options_for(const std::vector<ConfigEntry>& entries, std::string_view name,
                         const std::optional<std::string>& user) {
  ParsedConfig out;
  // Options ahead of the first Host or Match line apply to every name.
  bool active = true;
  for (const auto& e : entries) {
    switch (e.kind) {
      case ConfigEntry::Kind::kHost:
        active = patterns_match(e.args, name);
        break;
      case ConfigEntry::Kind::kMatch: {
        bool result = true;
        // Criteria this code cannot test, held back until the rest of the line has been judged.
        std::vector<std::string> noted;
        for (std::size_t i = 0; i < e.args.size(); ++i) {
          std::string word = ascii_lower(e.args[i]);
          const bool negated = !word.empty() && word[0] == '!';
          if (negated) word.erase(0, 1);
          // Advances the loop's own index, so the argument is not read again as a criterion. A
          // missing argument becomes an empty word, which matches nothing.
          auto next_arg = [&]() -> std::string {
            return i + 1 < e.args.size() ? e.args[++i] : std::string();
          };
          bool test = true;
          if (word == "all") {
            test = true;
          } else if (word == "host") {
            const std::string arg = next_arg();
            // Uses the HostName collected from the entries so far, so one that comes further down
            // has no effect on this test.
            const auto hostname = out.first("hostname");
            test = patterns_match({arg}, hostname ? *hostname : std::string(name));
          } else if (word == "originalhost") {
            test = patterns_match({next_arg()}, name);
          } else if (word == "user") {
            const std::string arg = next_arg();
            // A user given by the caller comes first, then a User option already collected, then
            // the local account.
            std::string who = user ? *user : out.first("user").value_or(default_local_user());
            test = patterns_match({arg}, who);
          } else if (word == "localuser") {
            test = patterns_match({next_arg()}, default_local_user());
          } else {
            noted.push_back(fmt::format("Match {}", word));
            if (takes_argument(word)) next_arg();
            continue;  // no test of its own: the others decide
          }
          result = result && (negated ? !test : test);
        }
        // If the testable criteria hold but others could not be tested, the section is left out
        // and those criteria are reported. If a testable one fails, the section would not apply
        // anyway and nothing is reported.
        if (result) {
          out.unsupported.insert(out.unsupported.end(), noted.begin(), noted.end());
          active = noted.empty();
        } else {
          active = false;
        }
        break;
      }
      case ConfigEntry::Kind::kError:
        // An include problem inside a section for other hosts does not concern this name.
        if (active) out.errors.push_back(e.keyword);
        break;
      case ConfigEntry::Kind::kOption: {
        if (!active || e.args.empty()) break;
        const std::string& kw = e.keyword;
        // The two options exclude each other, so whichever is met first shuts the other out.
        if ((kw == "proxyjump" && out.options.contains("proxycommand")) ||
            (kw == "proxycommand" && out.options.contains("proxyjump"))) {
          break;
        }
        if (is_collecting(kw)) {
          out.options[kw].push_back(join_words(e.args));
        } else if (out.options.contains(kw)) {
          break;
        } else if (kw == "userknownhostsfile" || kw == "globalknownhostsfile") {
          // Each word is a file of its own, so the list is kept apart and not joined; a path with
          // blanks in quotes stays whole.
          out.options[kw] = e.args;
        } else {
          out.options[kw] = {join_words(e.args)};
        }
        break;
      }
    }
  }
  out.unsupported.erase(std::unique(out.unsupported.begin(), out.unsupported.end()),
                        out.unsupported.end());
  return out;
}

std::vector<std::string> concrete_hosts(std::string_view text, const std::string& base) {
  std::vector<ConfigEntry> entries;
  read_entries(text, base, 0, entries);
  return concrete_hosts(entries);
}

std::vector<std::string> concrete_hosts(const std::vector<ConfigEntry>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;  // ASCII-lower-cased
  for (const auto& e : entries) {
    if (e.kind != ConfigEntry::Kind::kHost) continue;
    for (const auto& word : e.args) {
      std::size_t start = 0;
      while (start <= word.size()) {
        std::size_t comma = word.find(',', start);
        if (comma == std::string::npos) comma = word.size();
        std::string piece = word.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty() || piece.find_first_of("*?!") != std::string::npos) continue;
        if (seen.insert(ascii_lower(piece)).second) out.push_back(std::move(piece));
      }
    }
  }
  return out;
}

}  // namespace ssh_config
}  // namespace vorn
