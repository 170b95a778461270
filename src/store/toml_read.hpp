#pragma once
// Shared pieces of our readers over toml++: error texts that name the key and
// its place, and the scalar reads. Included only by the .cpp files that parse
// TOML (toml++ is header-only here; keep it out of other headers).

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"

// The toml++ of scripts/setup answers false for the characters its white-space lookup
// does not list, where the system's 3.3 reaches an unreachable branch (undefined
// behaviour on a hosts.toml or config.toml with one after a line-ending backslash). In
// a constant expression that branch does not compile: a build against unmended
// headers stops here.
static_assert(!toml::impl::is_non_ascii_horizontal_whitespace(U'\uFCFF') &&
                  !toml::impl::is_non_ascii_horizontal_whitespace(U'\u00A7') &&
                  toml::impl::is_non_ascii_horizontal_whitespace(U'\u3000'),
              "toml++ without the white-space lookup mend: run scripts/setup");

namespace vorn::toml_read {

using ReadResult = Result<void, std::string>;

/// " at line L column C", or nothing when the node has no place.
inline std::string where(const toml::node& n) {
  const auto& src = n.source();
  if (src.begin.line == 0) return "";
  return fmt::format(" at line {} column {}", src.begin.line, src.begin.column);
}

inline std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

inline std::string type_error(const toml::node& n, std::string_view key,
                              std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} for key `{}`{}", type_name(n), expected, key,
                     where(n));
}

inline std::string parse_error_text(const toml::parse_error& e) {
  return fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                     e.source().begin.column);
}

/// toml++ 3.3 reaches __builtin_unreachable (undefined behaviour) when it
/// asks whether certain non-ASCII characters are white space: those in
/// U+00A1..U+0499, U+2C8E..U+3087 and the last block before U+FEFF. It asks
/// that only outside strings and comments and right after a backslash in a
/// string, where such a character is a syntax error anyway; this finds one
/// there first so the text can be refused before toml++ sees it.
std::optional<std::string> unsafe_for_parser(std::string_view text);

inline ReadResult read_string(const toml::node& n, std::string_view key, std::string& out) {
  const auto* s = n.as_string();
  if (s == nullptr) return type_error(n, key, "a string");
  out = s->get();
  return {};
}

inline ReadResult read_bool(const toml::node& n, std::string_view key, bool& out) {
  const auto* b = n.as_boolean();
  if (b == nullptr) return type_error(n, key, "a boolean");
  out = b->get();
  return {};
}

/// An array of strings; the whole list replaces `out`.
inline ReadResult read_list(const toml::node& n, std::string_view key,
                            std::vector<std::string>& out) {
  const auto* a = n.as_array();
  if (a == nullptr) return type_error(n, key, "an array of strings");
  std::vector<std::string> items;
  for (const auto& el : *a) {
    std::string item;
    if (auto r = read_string(el, key, item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

}  // namespace vorn::toml_read
