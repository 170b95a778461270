/*
 * Edits and reads the marked PATH block in ~/.profile, and works out which vorn a new terminal
 * would run. Adding and removing share edit_user_path, which parses the current block, builds the
 * new entry list and replaces the file only when that list differs. The parser accepts just the
 * form that block_text writes, so the two must change together. The status query joins the block's
 * entries with the system PATH and searches them in order.
 */
#include "cli/user_path.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/public_file.hpp"
#include "core/file_text.hpp"
#include "core/text_helpers.hpp"
#include "os/file.hpp"
#include "store/ssh_tokens.hpp"

namespace vorn {
namespace {

// Both markers are matched as whole lines. With changed text, blocks already written to users'
// profiles would no longer be found, and an add would append a second one.
constexpr std::string_view kBegin = "# >>> vorn PATH >>>";
constexpr std::string_view kEnd = "# <<< vorn PATH <<<";
// Stands in when the system environment file is absent, cannot be read or sets no PATH.
constexpr std::string_view kDefaultSystemPath = "/usr/local/bin:/usr/bin:/bin";

std::string profile_path(const PathFiles& files) { return files.home + "/.profile"; }

// Where the block stands in the text: [begin, end) covers its lines with the
// final line feed.
struct BlockSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Finds the first begin marker and the first end marker after it. An end marker seen earlier is
// ignored, and so is a second begin marker inside the block.
std::optional<BlockSpan> find_block(std::string_view text) {
  std::size_t line_start = 0;
  std::optional<std::size_t> begin;
  while (line_start < text.size()) {
    std::size_t nl = text.find('\n', line_start);
    const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(line_start, line_end - line_start);
    if (!begin && line == kBegin) begin = line_start;
    if (begin && line == kEnd) return BlockSpan{*begin, next};
    line_start = next;
  }
  // An end of npos tells parse_profile_block that the block is open, which it reports as an error.
  if (begin) return BlockSpan{*begin, std::string_view::npos};  // never closed
  return std::nullopt;
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
      // quote added and the word reopened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Reads one single-quoted word written by single_quoted; none when it is not one.
std::optional<std::string> read_quoted(std::string_view& s) {
  std::string out;
  if (!s.starts_with('\'')) return std::nullopt;
  for (;;) {
    // Each pass starts on an opening quote. For 'a'\''b': the first pass takes a, sees \'' and
    // adds a quote, the second takes b, and s is left at the colon.
    s.remove_prefix(1);
    const std::size_t close = s.find('\'');
    if (close == std::string_view::npos) return std::nullopt;
    out += s.substr(0, close);
    s.remove_prefix(close + 1);
    if (!s.starts_with("\\''")) return out;
    out += '\'';
    s.remove_prefix(2);  // leaves the opening quote of the next piece
  }
}

std::string block_text(const std::vector<std::string>& entries) {
  std::string line = "PATH=";
  for (const auto& e : entries) line += single_quoted(e) + ":";
  // $PATH stands in double quotes so that the shell expands it at login, which keeps the earlier
  // search path behind these entries.
  line += "\"$PATH\"; export PATH";
  return fmt::format("{}\n{}\n{}\n", kBegin, line, kEnd);
}

Error unparsable(std::string_view path) {
  return Error::io(fmt::format("{}: the vorn PATH block was changed by hand; nothing edited", path))
      .with_hint("fix or delete the lines between the '# >>> vorn PATH >>>' markers, then retry");
}

// Empty fields are kept: "/a::/b" gives three entries, and an empty text gives one empty entry.
std::vector<std::string> split_colon(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t c = s.find(':', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

bool is_executable_file(const std::string& path) {
  std::error_code ec;
  const os::FileInfo info = os::stat_path(path, ec);  // follows symlinks
  // Any one of the owner, group and other execute bits is enough.
  return !ec && info.kind == os::FileInfo::Kind::kRegular && (info.mode & 0111) != 0;
}

Result<void> edit_user_path(const PathFiles& files, std::string_view folder, bool add) {
  // Quoting cannot help here: the shell would still split PATH at ':', and a line break would
  // spoil the three-line block. Removal skips the test because it never writes the folder.
  if (add && (folder.find(':') != std::string_view::npos ||
              folder.find('\n') != std::string_view::npos)) {
    return Error::usage(
        fmt::format("folder '{}' cannot stand in PATH (it holds ':' or a line break)", folder));
  }
  const std::string path = profile_path(files);
  VORN_ASSIGN(auto text, read_file_if_exists(path));
  const std::string old = text.value_or("");
  // This must come before the splice below: it rejects an unclosed block, so span->end is a real
  // offset there and not npos, which substr would throw on.
  VORN_ASSIGN(auto entries, parse_profile_block(old, path));
  std::vector<std::string> next;
  if (add) next.emplace_back(folder);
  for (const auto& e : entries) {
    // With entries /a and /opt/vorn, adding /opt/vorn gives /opt/vorn, /a: the folder moves to the
    // front and its old place is dropped.
    if (!e.empty() && !path_entry_matches(e, folder)) next.push_back(e);
  }
  // An unchanged list leaves the file untouched, so repeating an add or removing an absent folder
  // writes nothing.
  if (next == entries) return {};

  std::string updated;
  const std::string block = next.empty() ? std::string() : block_text(next);
  if (auto span = find_block(old)) {
    updated = old.substr(0, span->begin) + block + old.substr(span->end);
  } else {
    updated = old;
    // Without this line feed the begin marker would join the last line of the profile, and
    // find_block could not match it later.
    if (!updated.empty() && updated.back() != '\n') updated += '\n';
    updated += block;
  }
  unsigned mode = 0644;
  std::error_code ec;
  const os::FileInfo info = os::stat_path(path, ec);
  // An existing profile keeps its permissions; 0644 applies only when the file cannot be examined,
  // as when it does not exist yet.
  if (!ec) mode = info.mode;
  return replace_user_file(path, updated, mode);
}

}  // namespace

Result<std::vector<std::string>> parse_profile_block(std::string_view profile,
                                                     std::string_view path) {
  const auto span = find_block(profile);
  if (!span) return std::vector<std::string>{};
  if (span->end == std::string_view::npos) return unparsable(path);
  std::string_view body = profile.substr(span->begin, span->end - span->begin);
  const auto lines = split_lines(body);
  // The begin marker, one assignment and the end marker; an extra line means a hand edit that
  // rewriting would lose.
  if (lines.size() != 3) return unparsable(path);
  std::string_view line = lines[1];
  if (!line.starts_with("PATH=")) return unparsable(path);
  line.remove_prefix(5);
  std::vector<std::string> entries;
  while (line.starts_with('\'')) {
    auto word = read_quoted(line);
    if (!word || !line.starts_with(':')) return unparsable(path);
    line.remove_prefix(1);
    entries.push_back(std::move(*word));
  }
  // What remains after the quoted entries must equal the tail from block_text to the character.
  if (line != "\"$PATH\"; export PATH") return unparsable(path);
  return entries;
}

std::optional<std::string> etc_environment_path(std::string_view text) {
  std::optional<std::string> found;
  for (std::string_view line : split_lines(text)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("export ")) line.remove_prefix(7);
    if (!line.starts_with("PATH=")) continue;
    line.remove_prefix(5);
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    found = std::string(line);  // the last assignment wins, as pam_env reads it
  }
  return found;
}

Result<void> user_path_add(const PathFiles& files, std::string_view folder) {
  return edit_user_path(files, folder, true);
}

Result<void> user_path_remove(const PathFiles& files, std::string_view folder) {
  return edit_user_path(files, folder, false);
}

Result<TerminalPathStatus> new_terminal_path_status(const PathFiles& files, std::string_view folder) {
  const std::string path = profile_path(files);
  VORN_ASSIGN(auto text, read_file_if_exists(path));
  VORN_ASSIGN(const auto user, parse_profile_block(text.value_or(""), path));
  std::string system_text(kDefaultSystemPath);
  // A failed read here falls back to the default path, whereas a failed read or a malformed block
  // in ~/.profile ends the query with an error.
  if (auto env = read_file_if_exists(files.etc_environment); env && *env) {
    if (auto p = etc_environment_path(**env)) system_text = *p;
  }
  const std::vector<std::string> system = split_colon(system_text);

  TerminalPathStatus status;
  auto on = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& e) { return path_entry_matches(e, folder); });
  };
  status.on_user_path = on(user);
  status.on_system_path = on(system);
  // The block puts the user's folders in front of the system PATH.
  std::vector<std::string> search = user;
  search.insert(search.end(), system.begin(), system.end());
  for (const auto& entry : search) {
    // Relative and empty entries depend on the current folder of the terminal, so they cannot name
    // one fixed program.
    if (!entry.starts_with('/')) continue;
    std::string candidate = entry;
    if (candidate.back() != '/') candidate += '/';
    candidate += "vorn";
    if (is_executable_file(candidate)) {
      status.new_terminals_run = candidate;
      break;
    }
  }
  for (const char* name : {".bash_profile", ".bash_login"}) {
    auto login = read_file_if_exists(files.home + "/" + name);
    if (login && *login) {
      // This is a plain text search, so any mention of .profile, even in a comment, counts as
      // reading it.
      if ((*login)->find(".profile") == std::string::npos) status.shadowed_by = "~/" + std::string(name);
      break;  // bash reads only the first of them
    }
  }
  return status;
}

}  // namespace vorn
