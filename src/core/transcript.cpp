/*
 * Turns recorded terminal output into lines a person can read, and picks the file to read.
 * render_transcript applies terminal edits, settles what becomes of the echoed command wrappers,
 * then sorts the text line by line: record lines first, exit markers next, dropped lines last,
 * with fold_lines squeezing repeats at the end. RenderFlags carries the full-screen and
 * screen-dump state from a record line to the lines after it, so lines must be taken in order.
 * transcript_find_latest stands apart and goes by file names, file types and write times.
 */
#include "core/transcript.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/file_error.hpp"
#include "core/home.hpp"
#include "core/patterns.hpp"
#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The end-marker argument as the wrapper types it: its trailing space tells it apart
// from the end marker's own output line.
constexpr std::string_view kBeginMarker = "__VORN_B";
constexpr std::string_view kEndMarkerArg = "__VORN_E ";
constexpr std::string_view kPromptHook = "__vorn_p";
constexpr std::string_view kPromptHookSequence = "6973;P";

// An end-marker line; group 1 is the exit status.
const Regex& end_marker_regex() {
  // \w also takes digits and underscores, so the greedy match gives back only the last number:
  // "__VORN_E_a1_127" yields 127.
  static const Regex regex = detail::compile_fixed_regex(R"re(__VORN_E_\w+_(\d+))re");
  return regex;
}

// The wrapper around a typed command as the remote shell echoes it; group 1 is the
// command, a single-quoted word (a quote inside written '\'') or a bare word.
const Regex& marker_wrapper_regex() {
  static const Regex regex = detail::compile_fixed_regex(
      R"re( printf '%s_%s\\n' __VORN_B \w+; eval ('(?:[^']|'\\'')*'|\S+); printf '\\n%s_%s_%s\\n' __VORN_E \w+ "\$\?")re");
  return regex;
}

// The id may stand alone, before a dash or after the first dash. For "web-a1.log" both "web" and
// "a1" match, while for "x-web-a1.log" the last rule compares "web-a1", so "a1" alone does not.
bool belongs_to(std::string_view file_name, std::string_view id) {
  if (file_name.size() < 4 || file_name.substr(file_name.size() - 4) != ".log") return false;
  const std::string_view stem = file_name.substr(0, file_name.size() - 4);
  if (stem == id) return true;
  if (stem.size() > id.size() && stem.substr(0, id.size()) == id && stem[id.size()] == '-') {
    return true;
  }
  const std::size_t dash = stem.find('-');
  return dash != std::string_view::npos && stem.substr(dash + 1) == id;
}

// Undoes the shell quoting: 'it'\''s' becomes it's. A word without quotes at both ends comes back
// unchanged.
std::string unquote_command(std::string_view word) {
  if (word.size() < 2 || word.front() != '\'' || word.back() != '\'') return std::string(word);
  std::string_view inner = word.substr(1, word.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size();) {
    if (inner.substr(i, 4) == "'\\''") {
      out.push_back('\'');
      i += 4;
    } else {
      out.push_back(inner[i++]);
    }
  }
  return out;
}

struct RenderFlags {
  bool full_screen = false;
  bool screen = false;
};

std::string render_record(std::string_view record, RenderFlags& flags) {
  if (record.substr(0, 4) == "run ") return "$ " + std::string(record.substr(4));
  if (record.substr(0, 6) == "input ") return "[input] " + std::string(record.substr(6));
  if (record == "screen") {
    flags.screen = true;
    return "--- screen ---";
  }
  if (record == "screen-end") {
    flags.screen = false;
    return "--- end screen ---";
  }
  if (record == "tui-begin") {
    flags.full_screen = true;
    return "[full-screen program started; screens below are what was returned]";
  }
  if (record == "tui-end") {
    flags.full_screen = false;
    return "[full-screen program ended]";
  }
  return "[" + std::string(record) + "]";
}

// Collapses each run of equal neighbouring lines. Five equal lines become the line and "[x 4
// identical lines]"; a pair is kept, because the note would take as many lines; a run of empty
// lines becomes one.
std::vector<std::string> fold_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j] == lines[i]) ++j;
    const std::size_t run = j - i;
    if (lines[i].empty()) {
      if (i > 0) out.emplace_back();  // empty lines at the very beginning are dropped
    } else if (run >= 3) {
      out.push_back(lines[i]);
      out.push_back(fmt::format("[x {} identical lines]", run - 1));
    } else {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                 lines.begin() + static_cast<std::ptrdiff_t>(j));
    }
    i = j;
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> transcript_find_latest(const DataHome& home,
                                                          std::string_view id) {
  // An empty id would otherwise match names such as "-web.log".
  if (id.empty()) return std::optional<std::string>();
  std::error_code ec;
  fs::directory_iterator it(home.sessions_dir(), ec);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  if (ec) return file_error("read", home.sessions_dir(), ec.value());
  std::optional<std::pair<fs::file_time_type, std::string>> newest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (!belongs_to(entry.path().filename().string(), id)) continue;
    // Errors of a single entry have their own code, so a file that vanishes during the scan is
    // skipped without ending the loop.
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
    const fs::file_time_type mtime = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    std::pair<fs::file_time_type, std::string> candidate(mtime, entry.path().string());
    // Pairs compare by time first and by path only when the times are equal.
    if (!newest || *newest < candidate) newest = std::move(candidate);
  }
  if (!newest) return std::optional<std::string>();
  return std::optional<std::string>(newest->second);
}

std::vector<std::string> render_transcript(std::string_view raw) {
  const std::string edited = apply_terminal_line_edits(raw);
  const bool has_run_records =
      raw.find(std::string(kRecordMark) + "run ") != std::string_view::npos;
  // With run records the records carry the commands and the echoed wrapper lines are
  // dropped below; without them the wrapper gives way to the command it ran.
  const std::string text = marker_wrapper_regex().replace_all(edited, [&](const RegexCaptures& c) {
    if (has_run_records) return std::string(c.whole());
    return unquote_command(c.group(1).value_or(""));
  });

  std::vector<std::string> kept;
  RenderFlags flags;
  for (std::string_view line : split_lines(text)) {
    line = trim_end_unicode_whitespace(line);
    if (line.substr(0, kRecordMark.size()) == kRecordMark) {
      kept.push_back(render_record(line.substr(kRecordMark.size()), flags));
      continue;
    }
    // Comes before the full-screen test, so an exit status is kept even when no tui-end record was
    // seen.
    if (std::optional<RegexCaptures> end = end_marker_regex().captures(line)) {
      kept.push_back(fmt::format("[exit {}]", end->group(1).value_or("")));
      continue;
    }
    if (flags.full_screen && !flags.screen) continue;  // raw output between screen dumps
    // With run records present, the untouched wrapper is caught here by its marker arguments; a
    // record line holding the same text has already been kept above.
    if (line.find(kBeginMarker) != std::string_view::npos ||
        line.find(kEndMarkerArg) != std::string_view::npos ||
        line.find(kPromptHook) != std::string_view::npos ||
        line.find(kPromptHookSequence) != std::string_view::npos) {
      continue;
    }
    kept.emplace_back(line);
  }
  return fold_lines(kept);
}

}  // namespace vorn
