#pragma once
// The terminal-screen emulator of a session: a screen of its own size fed with the
// shell's output, a main screen with a 3000-line history and an alternate screen
// without one, and the modes programs set. The emulator library stays inside
// terminal.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/screen_text.hpp"

namespace vorn {

/// Lines of history the main screen keeps.
inline constexpr std::size_t kTerminalHistoryLines = 3000;

/// Rows to take off a screen or out of its history as though they had never been
/// printed: [first, first + count), with `text` written in their place when given.
struct RowEdit {
  std::size_t first = 0;
  std::size_t count = 0;
  std::optional<std::string> text{};
};

class Terminal {
 public:
  /// A screen of `rows` x `cols` (each at least 1: a zero size is taken as 1).
  Terminal(std::uint16_t rows, std::uint16_t cols);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  /// Applies output bytes (UTF-8). A character or escape sequence cut off at the end is
  /// held back and applied with the next call, so it may arrive in any number of pieces
  /// (an unterminated string sequence is released once it passes 4 KiB). Replies the
  /// emulator would send (device attributes, status reports) are dropped: the shell's
  /// own terminal answers for the session.
  void feed(std::string_view bytes);

  /// Back to the main screen, as a program leaving the alternate screen does (with the
  /// cursor it saved on entering); nothing on the main screen already.
  void leave_alt_screen();

  /// Changes the size (each at least 1); the content reflows as the emulator does.
  void resize(std::uint16_t rows, std::uint16_t cols);

  std::uint16_t rows() const;
  std::uint16_t cols() const;
  /// Cursor position, 0-based, on the screen in use.
  std::uint16_t cursor_row() const;
  std::uint16_t cursor_col() const;

  bool alt_screen() const;
  /// Application cursor keys (DECSET 1).
  bool app_cursor() const;
  /// Bracketed paste (DECSET 2004).
  bool bracketed_paste() const;
  /// Any mouse reporting mode is on.
  bool mouse_reporting() const;

  /// The visible cells of the screen in use.
  ScreenGrid grid() const;
  /// screen_to_text of the screen in use.
  std::string text() const;
  /// One visible row from column `begin` up to `end` (see row_plain_text); an empty
  /// text for a row outside the screen.
  std::string row_text(std::size_t row, std::size_t begin, std::size_t end) const;

  /// A visible row's line with the rows (and history lines) it wrapped from, each of
  /// those in full, then the row itself up to column `end`, trailing white space removed.
  std::string wrapped_line(std::size_t row, std::size_t end) const;

  /// Lines held in the main screen's history (at most kTerminalHistoryLines).
  std::size_t history_size() const;
  /// History line `i` (oldest first), and whether it goes on in the next line.
  std::vector<ScreenCell> history_row(std::size_t i) const;
  bool history_row_wraps(std::size_t i) const;

  /// Applies edits (not overlapping) to the visible rows of the main screen: the rows
  /// below an edit move up over the rows it takes away, the cursor with them. Nothing
  /// while the alternate screen is shown, and no edit of the cursor's own row.
  void edit_rows(std::vector<RowEdit> edits);
  /// The same for lines of the history (indices oldest first); a text becomes as many
  /// lines as the screen's width needs.
  void edit_history(std::vector<RowEdit> edits);
  /// The last `n` history lines, oldest first, trailing blanks removed. When `n` is
  /// larger than the history, each pass that cannot scroll far enough takes visible
  /// rows after the history, as scrolling a real view would.
  std::vector<std::string> scrollback_lines(std::size_t n) const;

  /// The screen's fingerprint when the screen was damaged since the last call, else
  /// none: the text is rendered and hashed only after a change.
  std::optional<std::uint64_t> fingerprint_if_damaged();

 private:
  bool row_wraps(std::size_t row) const;
  /// How many of the newest history lines wrap into the first visible row.
  std::size_t lead_lines() const;
  std::vector<ScreenCell> history_cells(std::size_t i) const;
  std::vector<ScreenCell> row_cells(std::size_t row, std::size_t end) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn
