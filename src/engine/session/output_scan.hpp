#pragma once
// Byte-level looks at one piece of shell output that decide how it is processed: where
// a full-screen program left the alternate screen, whether the piece redraws the
// screen, and whether it asks for an interactive terminal mode.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn {

enum class RedrawKind : std::uint8_t { kNone = 0, kFull = 1, kLine = 2 };

/// kFull for a piece holding ESC[H or ESC[2J; kLine for one holding a cursor-up (ESC[A,
/// or ESC[ with one digit and A or F) and an erase-line (ESC[2K or ESC[K); pieces
/// shorter than 3 bytes are never redraws.
RedrawKind redraw_kind(std::string_view piece);

/// Whether the piece asks for bracketed paste, focus reports, mouse reporting or the
/// extended keyboard protocol.
bool requests_app_mode(std::string_view piece);

/// Where the first sequence entering the alternate screen (ESC[?1049h, ESC[?1047h,
/// ESC[?47h) begins; npos when there is none.
std::size_t alt_screen_entry_at(std::string_view piece);

/// The end of the last sequence leaving the alternate screen (ESC[?1049l, ESC[?1047l,
/// ESC[?47l); 0 when there is none.
std::size_t alt_screen_exit_split(std::string_view piece);

}  // namespace vorn
