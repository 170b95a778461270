#pragma once
// The terminal size a session may have: a size from a request, a setting or a stored
// record is clamped into these bounds before it reaches a PTY, tmux or the screen.

#include <algorithm>
#include <cstdint>

namespace vorn {

inline constexpr std::uint16_t kMinSessionCols = 20;
inline constexpr std::uint16_t kMaxSessionCols = 1000;
inline constexpr std::uint16_t kMinSessionRows = 5;
inline constexpr std::uint16_t kMaxSessionRows = 500;

inline std::uint16_t clamp_session_cols(std::uint16_t cols) {
  return std::clamp(cols, kMinSessionCols, kMaxSessionCols);
}
inline std::uint16_t clamp_session_rows(std::uint16_t rows) {
  return std::clamp(rows, kMinSessionRows, kMaxSessionRows);
}

}  // namespace vorn
