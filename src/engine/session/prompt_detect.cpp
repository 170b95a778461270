#include "engine/session/prompt_detect.hpp"

#include <cstdlib>

#include "core/regex.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "engine/session/markers.hpp"
#include "engine/session/terminal.hpp"

namespace vorn {
namespace {

// Our own patterns: a failure to compile is a bug in this file.
Regex compiled(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  if (!r) std::abort();
  return std::move(*r);
}

struct PromptPattern {
  PromptKind kind;
  Regex regex;
};

const std::vector<PromptPattern>& prompt_patterns() {
  static const std::vector<PromptPattern> patterns = {
      {PromptKind::kPassword,
       compiled(
           R"((?i)(\b(password|passwd|passphrase|pass phrase|passcode|pin|otp|token|secret)\b|密码|口令)[^\n]{0,60}[:：]\s*$)")},
      {PromptKind::kConfirm,
       compiled(
           R"((?i)(\[y/n\]|\(y/n\)|\[yes/no\]|\(yes/no\)|\(yes/no/\[fingerprint\]\)|\[y/n/q\]|\by/n\b|continue\?|proceed\?|are you sure[^\n]*\?)\s*:?\s*$)")},
      {PromptKind::kPager, compiled(R"((^:\s*$|\(END\)\s*$|--More--|^lines \d+-\d+))")},
      {PromptKind::kRepl,
       compiled(
           R"((^(>>>|\.\.\.) ?$|^In \[\d+\]: ?$|^[\w-]*(sql|mysql|mariadb|sqlite|redis[^>]*|mongo[^>]*)> ?$|^\w+=[#>] ?$|^irb\([^)]*\)[^>]*> ?$|^> ?$))")},
      {PromptKind::kShell,
       compiled(
           R"(^(\([^)]*\)\s*)*([\w.-]+@[\w.-]+(:[^\s]*|\s+[^\s]+)?\s?[$#%>]|\[[^\]]+\][$#]|[\w.~/:+-]{0,80}\s?[$#]|[\w.-]+% |% |PS [^>]+>|[^\s]{0,40}\s?[❯›»λ]|➜\s+[^\s]+(\s+git:\([^)]*\))?(\s+✗)?) ?$)")},
  };
  return patterns;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_white_space(utf8_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

}  // namespace

std::optional<PromptKind> classify_prompt(std::string_view line) {
  const std::string_view rest = trim_start(line);
  if (rest.empty()) return std::nullopt;
  for (const PromptPattern& p : prompt_patterns()) {
    if (p.regex.is_match(rest)) return p.kind;
  }
  const std::string_view trimmed = trim_end_unicode_whitespace(rest);
  if (trimmed.ends_with(":") || trimmed.ends_with("?") || trimmed.ends_with("\uff1a") ||
      trimmed.ends_with("\uff1f")) {
    return PromptKind::kInput;
  }
  return std::nullopt;
}

bool is_sudo_prompt(std::string_view line, bool allow_bare) {
  static const Regex sudo =
      compiled(R"((?i)^(\[sudo(: [^\]]+)?\] password( for [^:]+)?|doas \([^)]+\) password):\s*$)");
  static const Regex bare = compiled(R"((?i)^password:\s*$)");
  const std::string_view text = trim_end_unicode_whitespace(trim_start(line));
  return sudo.is_match(text) || (allow_bare && bare.is_match(text));
}

std::string cursor_row_text(const Terminal& terminal, std::span<const std::string> secrets) {
  return mask_secret_values(terminal.row_text(terminal.cursor_row(), 0, terminal.cursor_col()),
                            secrets);
}

std::string current_line(const Terminal& terminal, std::span<const std::string> secrets,
                         OwnInFlight in_flight) {
  std::size_t row = terminal.cursor_row();
  std::size_t end = terminal.cursor_col();
  std::string line = terminal.row_text(row, 0, end);
  if (is_blank(line)) {
    row = row == 0 ? 0 : row - 1;
    end = terminal.cols();
    line = terminal.row_text(row, 0, end);
  }
  if (is_blank(line)) return line;
  // A marker or the echo of a line vorn typed is nothing the shell or the command shows:
  // the line is blank until the shell's own text (its prompt) follows.
  const std::string whole = terminal.wrapped_line(row, end);
  if (is_marker_line(line) || is_own_line(whole) || echo_in_progress(whole, in_flight.echo) ||
      (in_flight.marker && may_become_marker_line(line))) {
    return {};
  }
  // A value that began on a row above, which this row's line goes on from, is masked too,
  // and so is one whose rest is still coming where the cursor stands.
  std::string_view before = whole;
  before.remove_suffix(std::min(before.size(), line.size()));
  mask_wrapped_rows(std::span<std::string>(&line, 1), secrets, before, {},
                    row == terminal.cursor_row() && end == terminal.cursor_col());
  return line;
}

}  // namespace vorn
