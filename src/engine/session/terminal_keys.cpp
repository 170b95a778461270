/*
 * Turns a comma-separated list of key names into the byte strings a terminal sends for them, one
 * string per key press. The list is cut at unescaped commas, each part is trimmed and loses an
 * optional "*N" repeat, and the remaining name is looked up in the tables. The lookup goes from
 * the narrowest reading to the widest: a lone character, a modified navigation key, a cursor key,
 * a fixed name, then the alt- and ctrl- forms. The first part that cannot be read ends the call
 * with a usage error, so a caller gets all the keys or none.
 */
#include "engine/session/terminal_keys.hpp"

#include <algorithm>
#include <optional>

#include "core/decimal.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

// A larger count is lowered to this, not refused: "down*5000" gives 1000 presses. The limit holds
// for each part, not for the whole list.
constexpr std::uint64_t kMaxRepeat = 1000;

constexpr std::string_view kKeysHint =
    "keys: any single character (q, i, G, :, *), enter, tab, esc, space, backspace, delete, "
    "insert, "
    "up, down, left, right, home, end, pgup, pgdn, f1-f12, shift-tab, ctrl-a..ctrl-z, alt-x, "
    "alt-enter, ctrl-[, ctrl-], ctrl-\\, ctrl-@, comma (or \\,), star, backslash; modifiers on "
    "navigation keys: shift-up, ctrl-left, alt-right, ctrl-shift-end, ...; repeat with '*N' (e.g. "
    "down*3)";

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

// Arrow, Home and End keys: "\x1b[" + final, or "\x1bO" + final in application mode.
struct CursorKey {
  std::string_view name;
  char final;
};
constexpr CursorKey kCursorKeys[] = {{"up", 'A'},   {"down", 'B'}, {"right", 'C'},
                                     {"left", 'D'}, {"home", 'H'}, {"end", 'F'}};

// The modified forms "ESC [ n ; m X" of the navigation keys.
struct NavKey {
  std::string_view name;
  std::string_view number;
  char final;
};
constexpr NavKey kNavKeys[] = {
    {"up", "1", 'A'},   {"down", "1", 'B'},     {"right", "1", 'C'}, {"left", "1", 'D'},
    {"home", "1", 'H'}, {"end", "1", 'F'},      {"ins", "2", '~'},   {"insert", "2", '~'},
    {"del", "3", '~'},  {"delete", "3", '~'},   {"pgup", "5", '~'},  {"pageup", "5", '~'},
    {"pgdn", "6", '~'}, {"pagedown", "6", '~'},
};

// Names are in lower case because the lookup compares them with a lowered name. The NUL entries
// give their length explicitly: built from a plain C string, the view would end at the NUL and be
// empty.
constexpr NamedKey kNamedKeys[] = {
    {"enter", "\r"},
    {"return", "\r"},
    {"cr", "\r"},
    {"newline", "\n"},
    {"lf", "\n"},
    {"tab", "\t"},
    {"shift-tab", "\x1b[Z"},
    {"backtab", "\x1b[Z"},
    {"esc", "\x1b"},
    {"escape", "\x1b"},
    {"space", " "},
    {"backspace", "\x7f"},
    {"bs", "\x7f"},
    {"delete", "\x1b[3~"},
    {"del", "\x1b[3~"},
    {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
    {"pgup", "\x1b[5~"},
    {"pageup", "\x1b[5~"},
    {"pgdn", "\x1b[6~"},
    {"pagedown", "\x1b[6~"},
    {"f1", "\x1bOP"},
    {"f2", "\x1bOQ"},
    {"f3", "\x1bOR"},
    {"f4", "\x1bOS"},
    {"f5", "\x1b[15~"},
    {"f6", "\x1b[17~"},
    {"f7", "\x1b[18~"},
    {"f8", "\x1b[19~"},
    {"f9", "\x1b[20~"},
    {"f10", "\x1b[21~"},
    {"f11", "\x1b[23~"},
    {"f12", "\x1b[24~"},
    {"comma", ","},
    {"star", "*"},
    {"asterisk", "*"},
    {"backslash", "\\"},
    {"ctrl-space", std::string_view("\0", 1)},
    {"ctrl-@", std::string_view("\0", 1)},
    {"ctrl-[", "\x1b"},
    {"ctrl-\\", "\x1c"},
    {"ctrl-]", "\x1d"},
    {"ctrl-^", "\x1e"},
    {"ctrl-_", "\x1f"},
    {"alt-enter", "\x1b\r"},
    {"meta-enter", "\x1b\r"},
};

// Only "\," and "\\" are escapes; a backslash before anything else, or at the end, stays as typed.
// Empty parts are kept here and skipped by the caller.
std::vector<std::string> split_unescaped_commas(std::string_view text) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == ',' || text[i + 1] == '\\')) {
      parts.back() += text[++i];
    } else if (c == ',') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leaves `s` untouched when the prefix does not match, so callers can try several prefixes in a
// row.
bool take_prefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Takes modifiers in any order, and since each is assigned, not added, a repeated one counts once.
// "ctrl-shift-end" gives 1 + 1 + 4 = 6, so ESC [ 1 ; 6 F. Without a modifier or a navigation key
// after it the result is none, which lets "shift-tab" and "alt-enter" reach the named table.
std::optional<std::string> modified_nav_key(std::string_view lower) {
  int shift = 0, alt = 0, ctrl = 0;
  bool any = false;
  for (;;) {
    if (take_prefix(lower, "shift-")) {
      shift = 1;
    } else if (take_prefix(lower, "alt-") || take_prefix(lower, "meta-")) {
      alt = 2;
    } else if (take_prefix(lower, "ctrl-") || take_prefix(lower, "c-")) {
      ctrl = 4;
    } else {
      break;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  for (const NavKey& k : kNavKeys) {
    if (k.name == lower) {
      return "\x1b[" + std::string(k.number) + ";" + std::to_string(1 + shift + alt + ctrl) +
             k.final;
    }
  }
  return std::nullopt;
}

std::optional<std::string> resolve_name(std::string_view name, bool application_cursor) {
  // One character stands for itself, case kept.
  std::size_t pos = 0;
  utf8_next(name, pos);
  // Tested before lowering, so "G" stays "G".
  if (pos == name.size()) return std::string(name);

  const std::string lower = ascii_lower(name);
  if (auto nav = modified_nav_key(lower)) return nav;
  for (const CursorKey& k : kCursorKeys) {
    if (k.name == lower) return std::string(application_cursor ? "\x1bO" : "\x1b[") + k.final;
  }
  for (const NamedKey& k : kNamedKeys) {
    if (k.name == lower) return std::string(k.bytes);
  }
  // Size 5 means exactly one byte after "alt-".
  if (lower.size() == 5 && lower.starts_with("alt-")) return std::string("\x1b") + lower[4];
  std::string_view rest = lower;
  if ((take_prefix(rest, "ctrl-") || take_prefix(rest, "c-")) && rest.size() == 1 &&
      rest[0] >= 'a' && rest[0] <= 'z') {
    // Maps a..z to 1..26: "ctrl-c" is 0x63 - 0x60 = 3.
    return std::string(1, static_cast<char>(rest[0] - 0x60));
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> keys_to_bytes(std::string_view keys, bool application_cursor) {
  std::vector<std::string> out;
  for (const std::string& raw : split_unescaped_commas(keys)) {
    const auto trimmed = trim_unicode_whitespace(raw);
    const std::string_view part = trimmed ? *trimmed : std::string_view(raw);
    if (part.empty()) continue;

    std::string_view name = part;
    std::uint64_t count = 1;
    const std::size_t star = part.rfind('*');
    // A star counts as a repeat only with something before it and nothing but digits after it. So
    // "*" is the character itself, and "**3" is three stars because the last star is the one split
    // on.
    if (star != std::string_view::npos && star != 0 && star + 1 < part.size() &&
        std::all_of(part.begin() + static_cast<std::ptrdiff_t>(star) + 1, part.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      const std::string_view digits = part.substr(star + 1);
      const auto repeat = read_decimal<std::uint64_t>(digits);
      if (!repeat) return Error::usage("bad repeat in key '" + std::string(part) + "'");
      count = std::min(*repeat, kMaxRepeat);
      name = part.substr(0, star);
    }
    // Resolved even when the count is 0, so "down*0" adds nothing but an unknown name still fails.
    auto bytes = resolve_name(name, application_cursor);
    if (!bytes) {
      return Error::usage("unknown key '" + std::string(name) + "'")
          .with_hint(std::string(kKeysHint));
    }
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(*bytes);
  }
  return out;
}

}  // namespace vorn
