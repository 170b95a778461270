/*
 * Searches one piece of output for fixed escape sequences and reports what it finds as a kind, a
 * yes or no, or a byte offset. The functions keep no state between calls, so a sequence split
 * across two pieces matches in neither. They only read the view and never change or copy its
 * bytes.
 */
#include "engine/session/output_scan.hpp"

#include <algorithm>

namespace vorn {
namespace {

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

bool has_cursor_up(std::string_view s) {
  if (contains(s, "\x1b[A")) return true;
  for (std::size_t p = s.find("\x1b["); p != std::string_view::npos; p = s.find("\x1b[", p + 1)) {
    // The bound comes first, so a sequence cut off at the end of the piece is not read past.
    // ESC[2A matches with '2' and 'A'.
    if (p + 3 < s.size() && s[p + 2] >= '0' && s[p + 2] <= '9' &&
        (s[p + 3] == 'A' || s[p + 3] == 'F')) {
      return true;
    }
  }
  return false;
}

}  // namespace

RedrawKind redraw_kind(std::string_view piece) {
  if (piece.size() < 3) return RedrawKind::kNone;
  // Tested before the line case, so a piece with both kinds is kFull.
  if (contains(piece, "\x1b[H") || contains(piece, "\x1b[2J")) return RedrawKind::kFull;
  if (has_cursor_up(piece) && (contains(piece, "\x1b[2K") || contains(piece, "\x1b[K")))
    return RedrawKind::kLine;
  return RedrawKind::kNone;
}

// Only the enabling forms match: ESC[?2004l, which ends in 'l', does not count.
bool requests_app_mode(std::string_view piece) {
  static constexpr std::string_view kRequests[] = {"\x1b[?2004h", "\x1b[?1004h", "\x1b[?1000h",
                                                   "\x1b[?1002h", "\x1b[?1003h", "\x1b[?1006h",
                                                   "\x1b[>1u",    "\x1b[=1u"};
  return std::any_of(std::begin(kRequests), std::end(kRequests),
                     [&](std::string_view r) { return contains(piece, r); });
}

std::size_t alt_screen_entry_at(std::string_view piece) {
  for (std::size_t at = piece.find('\x1b'); at != std::string_view::npos;
       at = piece.find('\x1b', at + 1)) {
    for (std::string_view entry : {std::string_view("\x1b[?1049h"), std::string_view("\x1b[?1047h"),
                                   std::string_view("\x1b[?47h")}) {
      // The offset is that of the ESC itself: "ls" followed by ESC[?1049h gives 2.
      if (piece.substr(at).starts_with(entry)) return at;
    }
  }
  return std::string_view::npos;
}

std::size_t alt_screen_exit_split(std::string_view piece) {
  // One forward pass from ESC to ESC: a backward search compares at every position,
  // which costs more than the rest of the chunk's scanning on long output.
  std::size_t split = 0;
  for (std::size_t at = piece.find('\x1b'); at != std::string_view::npos;
       at = piece.find('\x1b', at + 1)) {
    for (std::string_view exit : {std::string_view("\x1b[?1049l"), std::string_view("\x1b[?1047l"),
                                  std::string_view("\x1b[?47l")}) {
      // Later matches overwrite earlier ones, so the last exit wins. For "ab", ESC[?47l, "cd" this
      // is 2 + 6 = 8, where "cd" begins.
      if (piece.substr(at).starts_with(exit)) split = at + exit.size();
    }
  }
  return split;
}

}  // namespace vorn
