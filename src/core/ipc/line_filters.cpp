#include "core/ipc/line_filters.hpp"

#include "core/utf8.hpp"

namespace vorn {
namespace {

// Whether the text holds only white space; malformed UTF-8 is not white space.
bool is_blank(std::string_view s) {
  const std::optional<std::string_view> rest = trim_unicode_whitespace(s);
  return rest && rest->empty();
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
