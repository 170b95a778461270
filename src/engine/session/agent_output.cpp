#include "engine/session/agent_output.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/regex.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

std::size_t boundary_index(std::string_view buffer, std::uint64_t base, std::uint64_t pos) {
  std::size_t i =
      pos <= base ? 0
                  : static_cast<std::size_t>(std::min<std::uint64_t>(pos - base, buffer.size()));
  while (i < buffer.size() && !utf8_is_boundary(buffer, i)) ++i;
  return i;
}

const Regex& marker_line_regex() {
  static const Regex regex = [] {
    auto r = Regex::compile(R"((?m)^__VORN_[BE]_[a-z0-9]{8}(_\d+)?[ \t]*\n?)");
    if (!r) std::abort();  // our own pattern
    return std::move(*r);
  }();
  return regex;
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

std::string remove_marker_lines(std::string_view text) {
  if (text.find("__VORN_") == std::string_view::npos) return std::string(text);
  return marker_line_regex().replace_all(text, "");
}

std::size_t MarkerFreeText::original_offset(std::size_t n) const {
  std::size_t out = n;
  for (const auto& [at, length] : cuts) {
    if (at >= n) break;
    out += length;
  }
  return out;
}

MarkerFreeText without_marker_lines(std::string_view text, bool hold_partial_line) {
  MarkerFreeText out;
  std::size_t copied = 0;
  auto cut = [&](std::size_t from, std::size_t to) {
    out.text.append(text.substr(copied, from - copied));
    out.cuts.emplace_back(out.text.size(), to - from);
    copied = to;
  };
  if (text.find("__VORN_") != std::string_view::npos) {
    for (const RegexCaptures& c : marker_line_regex().captures_all(text)) {
      const RegexMatch m = *c.span(0);
      cut(m.start, m.end);
    }
  }
  if (hold_partial_line) {
    constexpr std::string_view kMarkerStart = "__VORN_";
    const std::size_t lf = text.rfind('\n');
    const std::size_t line = lf == std::string_view::npos ? 0 : lf + 1;
    const std::string_view last = text.substr(line);
    if (line >= copied && !last.empty() &&
        (last.starts_with(kMarkerStart) || kMarkerStart.starts_with(last))) {
      cut(line, text.size());
    }
  }
  out.text.append(text.substr(copied));
  return out;
}

std::string agent_screen_text(std::string_view screen_text,
                              const std::optional<std::string>& begin_marker,
                              std::span<const std::string> secrets) {
  std::vector<std::string_view> lines = split_lines(screen_text);
  if (begin_marker) {
    for (std::size_t i = lines.size(); i > 0; --i) {
      if (lines[i - 1].find(*begin_marker) != std::string_view::npos) {
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  std::string joined;
  bool first = true;
  for (std::string_view line : lines) {
    if (line.find("__VORN_") != std::string_view::npos ||
        line.find("__vorn_p") != std::string_view::npos) {
      continue;
    }
    if (!first) joined += '\n';
    joined += line;
    first = false;
  }
  return mask_secret_values(collapse_identical_rows(joined), secrets);
}

}  // namespace vorn
