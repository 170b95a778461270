#include "engine/session/agent_output.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/regex.hpp"
#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "engine/session/markers.hpp"
#include "engine/session/screen_text.hpp"

namespace vorn {
namespace {

std::size_t boundary_index(std::string_view buffer, std::uint64_t base, std::uint64_t pos) {
  std::size_t i =
      pos <= base ? 0
                  : static_cast<std::size_t>(std::min<std::uint64_t>(pos - base, buffer.size()));
  while (i < buffer.size() && !utf8_is_boundary(buffer, i)) ++i;
  return i;
}

// Whether the text may hold a line that is_own_line would know, without looking at
// every line of a long output.
bool may_hold_own_line(std::string_view text) {
  for (std::string_view word : {"__VORN", "__vorn_p", "BASH_VERSION", " export LANG="}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

const Regex& marker_line_regex() {
  static const Regex regex = [] {
    auto r = Regex::compile(R"((?m)^__VORN_[BE]_[a-z0-9]{8}(_\d+)?[ \t]*\n?)");
    if (!r) std::abort();  // our own pattern
    return std::move(*r);
  }();
  return regex;
}

// One line of a text: [begin, end), `end` after its LF; `body` without the LF and a CR
// before it.
struct TextLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view body{};
};

TextLine line_at(std::string_view text, std::size_t begin) {
  begin = std::min(begin, text.size());
  const std::size_t lf = text.find('\n', begin);
  TextLine line{begin, lf == std::string_view::npos ? text.size() : lf + 1};
  line.body = text.substr(begin, (lf == std::string_view::npos ? text.size() : lf) - begin);
  if (line.body.ends_with('\r')) line.body.remove_suffix(1);
  return line;
}

std::string_view last_line(std::string_view text) {
  const std::size_t lf = text.rfind('\n');
  return text.substr(lf == std::string_view::npos ? 0 : lf + 1);
}

// `text` without vorn's own lines. `raw`, when given, is the text before the line edits
// made it `text`, line for line: a line is vorn's when either form shows it. A last line
// without its end is left out too while it may still become a marker line, with
// `hold_marker`, or the echo of a line vorn typed, with `hold_echo`.
MarkerFreeText cut_own_lines(std::string_view text, std::string_view raw, bool hold_marker,
                             bool hold_echo) {
  // What to leave out, in order: marker lines as the pattern finds them, and whole lines
  // (with their LF) of vorn's own typing: the echo of the hook, of run lines and of the
  // locale switch.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (text.find("__VORN_") != std::string_view::npos) {
    for (const RegexCaptures& c : marker_line_regex().captures_all(text)) {
      spans.emplace_back(c.span(0)->start, c.span(0)->end);
    }
  }
  if (may_hold_own_line(text) || may_hold_own_line(raw)) {
    for (TextLine line, raw_line; line.end < text.size();) {
      line = line_at(text, line.end);
      raw_line = line_at(raw, raw_line.end);
      if (is_typed_echo(line.body) || is_typed_echo(raw_line.body)) {
        spans.emplace_back(line.begin, line.end);
      }
    }
  }
  const std::string_view last = last_line(text);
  if (!last.empty()) {
    // The newest characters of the line are at the end of its raw form; its rendering
    // may end in older ones that a CR went back over.
    const std::string_view raw_last = last_line(raw);
    if ((hold_marker && may_become_marker_line(last)) ||
        (hold_echo && (may_become_typed_echo(last) || may_become_typed_echo(raw_last)))) {
      spans.emplace_back(text.size() - last.size(), text.size());
    }
  }
  std::sort(spans.begin(), spans.end());
  MarkerFreeText out;
  std::size_t copied = 0;
  for (auto [from, to] : spans) {
    from = std::max(from, copied);
    if (to <= from) continue;
    out.text.append(text.substr(copied, from - copied));
    out.cuts.emplace_back(out.text.size(), to - from);
    copied = to;
  }
  out.text.append(text.substr(copied));
  return out;
}

}  // namespace

SpanCopy copy_without_spans(std::string_view buffer, std::uint64_t base, std::uint64_t start,
                            std::uint64_t stop, std::span<const TuiSpan> spans) {
  SpanCopy out;
  auto copy = [&](std::uint64_t from, std::uint64_t to) {
    const std::size_t a = boundary_index(buffer, base, from);
    const std::size_t b = boundary_index(buffer, base, to);
    if (b > a) out.text.append(buffer.substr(a, b - a));
  };
  for (const TuiSpan& span : spans) {
    if (!(span.begin < stop && span.end > start)) continue;
    if (start < span.begin) copy(start, span.begin);
    out.skipped = true;
    start = std::min(stop, span.end);
  }
  if (start < stop) copy(start, stop);
  return out;
}

std::size_t MarkerFreeText::original_offset(std::size_t n) const {
  std::size_t out = n;
  for (const auto& [at, length] : cuts) {
    if (at >= n) break;
    out += length;
  }
  return out;
}

MarkerFreeText without_marker_lines(std::string_view raw, bool marker_due) {
  // A shell that edits its line redraws a row it wraps: it returns with a CR to the
  // row's start, which the line edits take for the line's start, so the rendering of a
  // long echo (the hook line) can lose the words that show it is vorn's.
  const std::string text = apply_terminal_line_edits(raw);
  return cut_own_lines(text, raw, marker_due, true);
}

std::string remove_marker_lines(std::string_view text) {
  if (!may_hold_own_line(text)) return std::string(text);
  return cut_own_lines(text, {}, false, false).text;
}

std::string agent_screen_text(const ScreenGrid& grid,
                              const std::optional<std::string>& begin_marker,
                              std::span<const std::string> secrets, OwnInFlight in_flight) {
  std::vector<ScreenLine> lines = screen_lines(grid, in_flight);
  if (begin_marker) {
    for (std::size_t i = lines.size(); i > 0; --i) {
      if (lines[i - 1].text.find(*begin_marker) != std::string::npos) {
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  return join_screen_lines(lines, secrets);
}

}  // namespace vorn
