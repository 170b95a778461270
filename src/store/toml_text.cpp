#include "store/toml_text.hpp"

#include <fmt/format.h>

namespace vorn {
namespace {

// Codes below 32 other than tab and line feed, and DEL.
bool is_control(unsigned char c) { return (c < 32 && c != '\t' && c != '\n') || c == 127; }

struct Scan {
  bool dquote = false, squote = false, backslash = false, lf = false, control = false;
  bool triple_dquote = false, triple_squote = false;
};

Scan scan(std::string_view t) {
  Scan s;
  int run_d = 0, run_s = 0;
  for (unsigned char c : t) {
    run_d = c == '"' ? run_d + 1 : 0;
    run_s = c == '\'' ? run_s + 1 : 0;
    if (run_d >= 3) s.triple_dquote = true;
    if (run_s >= 3) s.triple_squote = true;
    if (c == '"') s.dquote = true;
    if (c == '\'') s.squote = true;
    if (c == '\\') s.backslash = true;
    if (c == '\n') s.lf = true;
    if (is_control(c)) s.control = true;
  }
  return s;
}

// A basic string with TOML's short escapes; `multiline` keeps line feeds raw.
std::string escaped(std::string_view t, bool multiline) {
  std::string out = multiline ? "\"\"\"\n" : "\"";
  for (unsigned char c : t) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += multiline ? "\n" : "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += multiline ? "\"\"\"" : "\"";
  return out;
}

}  // namespace

std::string toml_string(std::string_view text) {
  const Scan s = scan(text);
  if (!s.dquote && !s.backslash && !s.lf && !s.control) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\t') {
        out += "\\t";
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
  if (!s.squote && !s.lf && !s.control) return fmt::format("'{}'", text);
  const std::string_view open_lf = s.lf ? "\n" : "";
  if (!s.control && !s.backslash && !s.triple_dquote) {
    return fmt::format("\"\"\"{}{}\"\"\"", open_lf, text);
  }
  if (!s.control && !s.triple_squote) return fmt::format("'''{}{}'''", open_lf, text);
  return escaped(text, s.lf);
}

std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (unsigned char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) bare = false;
  }
  if (bare) return std::string(key);
  return escaped(key, false);
}

}  // namespace vorn
