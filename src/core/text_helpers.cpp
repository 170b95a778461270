#include "core/text_helpers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

// Values shorter than this are never masked: they would hide ordinary text.
constexpr std::size_t kMinSecretBytes = 3;
// Characters kept of a run of one punctuation or drawing character.
constexpr std::size_t kMaxRepeatedSymbols = 8;
// Identical rows from which on a run is folded.
constexpr std::size_t kFoldRows = 4;

std::string squash_row(std::string_view row) {
  row = trim_end_unicode_whitespace(row);
  std::string out;
  out.reserve(row.size());
  char32_t previous = 0;
  std::size_t run = 0;
  std::size_t pos = 0;
  while (pos < row.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(row, pos);
    run = (run > 0 && c == previous) ? run + 1 : 1;
    previous = c;
    if (run > kMaxRepeatedSymbols && !is_unicode_white_space(c) && !is_unicode_alphanumeric(c)) {
      continue;
    }
    out.append(row.substr(start, pos - start));
  }
  return out;
}

// The stretches [begin, end) covered by occurrences of the values, in text order;
// overlapping occurrences merge into one stretch, adjacent ones stay two.
std::vector<std::pair<std::size_t, std::size_t>> covered_spans(
    std::string_view text, std::span<const std::string> secrets) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::string& value : secrets) {
    if (!is_maskable_secret(value)) continue;
    // Overlapping occurrences too ("aba" twice in "ababa"): each must be covered.
    for (std::size_t pos = text.find(value); pos != std::string_view::npos;
         pos = text.find(value, pos + 1)) {
      spans.emplace_back(pos, pos + value.size());
    }
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t begin = spans[i].first;
    std::size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    merged.emplace_back(begin, end);
  }
  return merged;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

bool is_maskable_secret(std::string_view value) { return value.size() >= kMinSecretBytes; }

std::vector<std::pair<std::size_t, std::size_t>> secret_spans(
    std::string_view text, std::span<const std::string> secrets) {
  return covered_spans(text, secrets);
}

std::size_t secret_start_at_end(std::string_view text, std::span<const std::string> secrets) {
  std::size_t held = 0;
  for (const std::string& value : secrets) {
    if (value.size() <= kMinSecretBytes) continue;  // no start of 3 bytes short of the whole
    // The longest first: from the earliest place the start can begin at.
    const std::size_t longest = std::min(value.size() - 1, text.size());
    for (std::size_t at = text.size() - longest; at + kMinSecretBytes <= text.size(); ++at) {
      const std::size_t n = text.size() - at;
      if (n <= held) break;
      if (text[at] == value[0] && std::string_view(value).starts_with(text.substr(at))) {
        held = n;
        break;
      }
    }
  }
  return held;
}

std::string mask_secret_values(std::string_view text, std::span<const std::string> secrets) {
  const auto spans = covered_spans(text, secrets);
  if (spans.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(copied, begin - copied));
    out += kSecretMask;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

void mask_secret_bytes_in_place(std::string& text, std::span<const std::string> secrets) {
  const std::string* only = nullptr;
  std::size_t maskable = 0;
  for (const std::string& value : secrets) {
    if (is_maskable_secret(value)) {
      only = &value;
      ++maskable;
    }
  }
  if (maskable == 1) {
    // One value (the usual case) is starred as it is found, without a list of
    // spans. A stretch is starred only once the next match starts beyond it:
    // every later search reads from that start on, so it never sees a star
    // where an overlapping occurrence still had to be found.
    const std::string_view value = *only;
    std::size_t begin = 0, end = 0;
    for (std::size_t pos = text.find(value); pos != std::string::npos;
         pos = text.find(value, pos + 1)) {
      if (pos >= end) {
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(begin),
                  text.begin() + static_cast<std::ptrdiff_t>(end), '*');
        begin = pos;
      }
      end = pos + value.size();
    }
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(begin),
              text.begin() + static_cast<std::ptrdiff_t>(end), '*');
    return;
  }
  for (const auto& [begin, end] : covered_spans(text, secrets)) {
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(begin),
              text.begin() + static_cast<std::ptrdiff_t>(end), '*');
  }
}

std::string mask_secret_bytes(std::string_view text, std::span<const std::string> secrets) {
  std::string out(text);
  mask_secret_bytes_in_place(out, secrets);
  return out;
}

std::string collapse_identical_rows(std::string_view screen) {
  std::vector<std::string> rows;
  for (std::string_view row : split_lines(screen)) rows.push_back(squash_row(row));
  std::size_t first = 0;
  std::size_t last = rows.size();
  while (first < last && rows[first].empty()) ++first;
  while (last > first && rows[last - 1].empty()) --last;

  std::string out;
  for (std::size_t i = first; i < last;) {
    std::size_t j = i + 1;
    while (j < last && rows[j] == rows[i]) ++j;
    const std::size_t run = j - i;
    if (run >= kFoldRows) {
      out += rows[i];
      out += fmt::format("   [\u00D7 {} identical rows]\n", run);
    } else {
      for (std::size_t k = i; k < j; ++k) {
        out += rows[k];
        out.push_back('\n');
      }
    }
    i = j;
  }
  return out;
}

}  // namespace vorn
