/*
 * Escapes, trims, counts and shortens UTF-8 text for messages and lists. The functions step
 * through the text with utf8_next, which moves a position past one character, so cuts fall between
 * characters and kept pieces are copied as their original bytes. word_label joins the words first
 * and then measures and cuts the result with char_count and first_chars.
 */
#include "engine/session/session_texts.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace vorn {

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = utf8_next(text, pos);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.append(text.substr(at, pos - at));
        }
    }
  }
  return out + "\"";
}

std::string trim_end_ws(std::string_view text) {
  return std::string(trim_end_unicode_whitespace(text));
}

std::string trim_ws(std::string_view text) {
  std::string_view t = trim_end_unicode_whitespace(text);
  std::size_t pos = 0;
  while (pos < t.size()) {
    // Steps with a copy, so `pos` still points at the first character that is not white space when
    // the loop breaks.
    std::size_t next = pos;
    const char32_t c = utf8_next(t, next);
    if (!is_unicode_white_space(c)) break;
    pos = next;
  }
  return std::string(t.substr(pos));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) (void)utf8_next(text, pos);
  return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) (void)utf8_next(text, pos);
  return std::string(text.substr(0, pos));
}

// "  ls   -la" becomes "ls -la"; with `max_chars` 4 and `ellipsis` it becomes "ls -...", so the
// dots come on top of the limit.
std::string word_label(std::string_view text, std::size_t max_chars, bool ellipsis) {
  std::string joined;
  std::size_t pos = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = utf8_next(text, pos);
    if (is_unicode_white_space(c)) {
      in_word = false;
      continue;
    }
    // The blank is added when the next word starts, so white space at either end leaves none
    // behind.
    if (!in_word && !joined.empty()) joined += ' ';
    in_word = true;
    joined.append(text.substr(at, pos - at));
  }
  if (char_count(joined) <= max_chars) return joined;
  std::string cut = first_chars(joined, max_chars);
  return ellipsis ? fmt::format("{}...", cut) : cut;
}

}  // namespace vorn
