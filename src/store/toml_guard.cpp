#include <cstdint>

#include "core/utf8.hpp"
#include "store/toml_read.hpp"

namespace vorn::toml_read {
namespace {

// Mirrors toml++ 3.3's is_non_ascii_horizontal_whitespace: the characters for
// which it falls into its unreachable default branch.
bool trips_whitespace_test(char32_t c) {
  if (c < 0xA0 || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  const std::uint64_t child = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
  if (((1ull << child) & 0x7FFFFFFFFFFFF75Eull) != 0) return false;
  return child != 5 && child != 7;
}

struct Scanner {
  std::string_view t;
  std::size_t i = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;

  bool at(std::string_view s) const { return t.substr(i, s.size()) == s; }

  // The code point at i (one byte for ASCII), advancing past it.
  char32_t next() {
    const char c = t[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
      return static_cast<unsigned char>(c);
    }
    return utf8_next(t, i);
  }

  std::optional<std::string> check(char32_t c, std::size_t start) const {
    if (!trips_whitespace_test(c)) return std::nullopt;
    return fmt::format("unexpected character U+{:04X} at line {} column {}",
                       static_cast<std::uint32_t>(c), line, start - line_start + 1);
  }

  // After a backslash in a basic string: the parser tests the next character
  // for white space (a line-ending backslash), then skips white space.
  std::optional<std::string> after_backslash() {
    if (i >= t.size()) return std::nullopt;
    std::size_t start = i;
    char32_t c = next();
    if (auto e = check(c, start)) return e;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) next();
      if (i < t.size()) {
        start = i;
        if (auto e = check(next(), start)) return e;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> basic(bool multi) {
    while (i < t.size()) {
      if (multi ? at("\"\"\"") : at("\"")) {
        i += multi ? 3 : 1;
        if (multi) {
          for (int k = 0; k < 2 && at("\""); ++k) ++i;
        }
        return std::nullopt;
      }
      if (!multi && t[i] == '\n') return std::nullopt;
      if (next() == '\\') {
        if (auto e = after_backslash()) return e;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> literal(bool multi) {
    while (i < t.size()) {
      if (multi ? at("'''") : at("'")) {
        i += multi ? 3 : 1;
        if (multi) {
          for (int k = 0; k < 2 && at("'"); ++k) ++i;
        }
        return std::nullopt;
      }
      if (!multi && t[i] == '\n') return std::nullopt;
      next();
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> unsafe_for_parser(std::string_view text) {
  Scanner s{text};
  // A quote opens a string only where a key or a value may begin; anywhere
  // else toml++ reads on through it as part of a bad token.
  char last = '\n';
  auto string_may_start = [&] {
    return last == '=' || last == '[' || last == ',' || last == '{' || last == '.' || last == '\n';
  };
  // A value that begins with a digit or a sign is read ahead up to a value
  // terminator, every character tested on the way, quotes included.
  bool in_number = false;
  bool bracket_opens_array = false;  // the last "[" seen opens an array, not a table header
  auto value_may_start = [&] {
    return last == '=' || last == ',' || (last == '[' && bracket_opens_array);
  };
  while (s.i < text.size()) {
    const char c = text[s.i];
    if (in_number) {
      in_number = !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' ||
                    c == ',' || c == '#');
      if (in_number) {
        const std::size_t start = s.i;
        const char32_t cp = s.next();
        if (auto e = s.check(cp, start)) return e;
        last = cp < 0x80 ? static_cast<char>(cp) : 'x';
        continue;
      }
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      s.next();
      continue;
    }
    if (c == '#') {
      while (s.i < text.size() && text[s.i] != '\n') s.next();
      continue;
    }
    if ((c == '"' || c == '\'') && string_may_start()) {
      const bool multi = s.at(c == '"' ? std::string_view("\"\"\"") : std::string_view("'''"));
      s.i += multi ? 3 : 1;
      if (auto e = c == '"' ? s.basic(multi) : s.literal(multi)) return e;
      last = c;
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-') in_number = value_may_start();
    if (c == '[') bracket_opens_array = value_may_start();
    const std::size_t start = s.i;
    const char32_t cp = s.next();
    if (auto e = s.check(cp, start)) return e;
    last = cp < 0x80 ? static_cast<char>(cp) : 'x';
  }
  return std::nullopt;
}

}  // namespace vorn::toml_read
