#include "core/terminal_text.hpp"

#include "core/control_strip.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

constexpr char32_t kEraseToEnd = 0xE000;
constexpr char32_t kEraseLine = 0xE001;

void flush_line(const std::u32string& line, std::string& out) {
  for (char32_t c : line) utf8_append(out, c);
}

}  // namespace

std::string apply_terminal_line_edits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::u32string line;
  std::size_t cursor = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8_next(text, pos);
    if (c == '\n') {
      flush_line(line, out);
      out.push_back('\n');
      line.clear();
      cursor = 0;
    } else if (c == '\r') {
      // CR LF ends the line unchanged; the LF is handled on the next pass.
      if (pos < text.size() && text[pos] == '\n') continue;
      cursor = 0;
    } else if (c == '\b') {
      if (cursor > 0) --cursor;
    } else if (c == kEraseToEnd) {
      if (cursor < line.size()) line.resize(cursor);
    } else if (c == kEraseLine) {
      line.assign(cursor, U' ');
    } else if (c == '\t' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F))) {
      if (cursor < line.size()) {
        line[cursor] = c;
      } else {
        line.push_back(c);
      }
      ++cursor;
    }
    // Any other control character is ignored.
  }
  flush_line(line, out);
  return out;
}

std::string clean_terminal_text(std::string_view text) {
  std::string stripped;
  std::string_view result = text;
  if (text.find('\x1b') != std::string_view::npos) {
    stripped = strip_ansi_escapes(text);
    result = stripped;
  }
  if (result.find('\r') != std::string_view::npos) {
    return apply_terminal_line_edits(result);
  }
  return std::string(result);
}

}  // namespace vorn
