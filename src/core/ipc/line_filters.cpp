#include "core/ipc/line_filters.hpp"

#include <algorithm>

namespace vorn {
namespace {

// Unicode White_Space, as (first, last) code point ranges.
constexpr std::pair<char32_t, char32_t> kWhiteSpace[] = {
    {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// Whether the text holds only white space; malformed UTF-8 is not white space.
bool is_blank(std::string_view s) {
  // The least code point each sequence length may carry: a longer (overlong)
  // spelling of a space is no UTF-8, and no space.
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80    ? 1
                      : c >= 0xF8 ? 0
                      : c >= 0xF0 ? 4
                      : c >= 0xE0 ? 3
                      : c >= 0xC0 ? 2
                                  : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : (c & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < kLeast[len]) return false;
    const bool white = std::any_of(std::begin(kWhiteSpace), std::end(kWhiteSpace),
                                   [&](const auto& r) { return cp >= r.first && cp <= r.second; });
    if (!white) return false;
    i += len;
  }
  return true;
}

bool listed(const PathTable* table, const std::string& rel) {
  return table != nullptr && !table->empty() && table->contains(rel);
}

}  // namespace

std::optional<std::string_view> LineSplitter::next() {
  if (finished_) return std::nullopt;
  const std::size_t lf = text_.find('\n', start_);
  if (lf == std::string_view::npos) {
    finished_ = true;
    if (start_ >= text_.size()) return std::nullopt;
    return text_.substr(start_);
  }
  std::string_view line = text_.substr(start_, lf - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ = lf + 1;
  return line;
}

std::optional<std::string_view> facts_lines_next(LineSplitter& lines) {
  while (auto line = lines.next()) {
    if (line->size() >= 8 &&
        (line->substr(0, 8) == "CHARMAP=" || line->substr(0, 8) == "UTF8LOC=")) {
      continue;
    }
    return line;
  }
  return std::nullopt;
}

std::optional<std::string_view> split_lines_next(LineSplitter& lines) {
  while (auto line = lines.next()) {
    if (is_blank(*line) || line->find("__vorn_p") != std::string_view::npos) continue;
    return line;
  }
  return std::nullopt;
}

std::optional<std::size_t> transfer_next_unlisted_entry(TransferCursor& cursor) {
  while (cursor.index < cursor.end) {
    const std::size_t i = cursor.index++;
    const std::string& rel = cursor.entries[i].rel;
    if (listed(cursor.first, rel) || listed(cursor.second, rel)) continue;
    return i;
  }
  return std::nullopt;
}

}  // namespace vorn
