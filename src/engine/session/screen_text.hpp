#pragma once
// A terminal screen as plain text: the cells the emulator shows, their rendering as
// lines with non-dominant styles marked, the screen's fingerprint and the text a
// snapshot shows. Pure functions over a copy of the cells, so they are tested without
// an emulator.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/session/markers.hpp"

namespace vorn {

/// A cell's background colour: default, a palette index (0-255) or red, green, blue.
struct CellColor {
  enum class Kind : std::uint8_t { kDefault, kIndexed, kRgb };
  Kind kind = Kind::kDefault;
  std::uint8_t index = 0;                     // kIndexed
  std::uint8_t red = 0, green = 0, blue = 0;  // kRgb

  bool operator==(const CellColor&) const = default;
};

/// One screen cell. `text` is empty for a cell never written.
struct ScreenCell {
  std::string text{};
  bool right_half = false;  // the second column of a wide character
  CellColor background{};
  bool inverse = false;

  bool operator==(const ScreenCell&) const = default;
};

/// The visible rows of the screen in use; a row may hold fewer cells than `cols`.
struct ScreenGrid {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::vector<std::vector<ScreenCell>> cells{};
  /// Per row, when known: its last column was written, so its line may go on in the next
  /// row (a line the terminal wrapped; also a line that just fills the row).
  std::vector<bool> wraps{};
  /// The history lines that wrap into the first row, oldest first.
  std::vector<std::vector<ScreenCell>> lead{};
  /// The cursor's row and column, when known.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor{};
};

/// Rows of a wrapped line looked at, at most, when a line is judged as a whole.
inline constexpr std::size_t kMaxWrappedRows = 64;

/// Every row's line followed by "\n", top to bottom. Visible cells whose style
/// (background, inverse) is not the dominant one are wrapped in U+00AB ... U+00BB;
/// trailing blanks are dropped; a wide character is written once.
std::string screen_to_text(const ScreenGrid& grid);

/// The text of one row from column `begin` up to (not including) `end`: empty cells as
/// one space each, right halves skipped, no marks, trailing white space removed.
std::string row_plain_text(const std::vector<ScreenCell>& row, std::size_t begin, std::size_t end);

/// The shortest prefix of `raw` whose rendering by apply_terminal_line_edits is at least
/// `n` bytes long, as a byte offset on a character boundary; raw's length when none is.
std::size_t raw_offset_for_rendered(std::string_view raw, std::size_t n);

/// A 64-bit fingerprint of a screen text in which digits and spinner glyphs do not
/// count, so a clock or a spinner does not make the screen "change".
std::uint64_t screen_fingerprint(std::string_view screen_text);

/// The fingerprint's steps, for callers that hash a screen cell by cell: the start
/// value, and one code point (a digit or spinner glyph counts as any other of its kind)
/// or one value that is not text (a style) added.
inline constexpr std::uint64_t kFingerprintStart = 0xcbf29ce484222325ull;
std::uint64_t fingerprint_add_char(std::uint64_t hash, char32_t c);
std::uint64_t fingerprint_add_value(std::uint64_t hash, std::uint32_t v);

/// Every cell of a row that wraps into the next one: empty cells as one space, right
/// halves skipped, nothing trimmed, so the rows of a line join into its text.
std::string wrapped_row_text(const std::vector<ScreenCell>& row);

/// One row of screen_to_text's rendering, or the text that stands for it.
struct ScreenLine {
  std::string text{};
  /// What vorn itself made the shell show (its markers, the echo of lines it typed
  /// itself); left out of every screen text an agent is shown.
  bool own = false;
  /// The row's line goes on in the next row (see ScreenGrid::wraps).
  bool wraps = false;
  /// The text of the history lines that wrap into this row (the screen's first row).
  std::string wrapped_from{};
  /// The cursor stands right after the row's text: output may still be coming there.
  bool at_cursor = false;
};

/// Masks secret values in the rows of one line the terminal wrapped, each row's text as
/// shown: a value is looked for in the line as it reads, the rows joined, with the text
/// the line has on rows not given (`before`, `after`) around them. The mask ("******")
/// stands in the row where the value begins, or at the first row's start for one that
/// began before it; the rest of the value is taken off the rows it goes on in. With
/// `at_cursor` the line ends where the cursor stands: a start of a value there (its rest
/// still to come, see secret_start_at_end) is masked too.
void mask_wrapped_rows(std::span<std::string> rows, std::span<const std::string> secrets,
                       std::string_view before = {}, std::string_view after = {},
                       bool at_cursor = false);

/// A line of vorn's own among rows of a screen (and its history): its rows, and how the
/// screen text shows it.
struct OwnLine {
  /// Its first and last row.
  std::size_t first = 0;
  std::size_t last = 0;
  /// A whole run line's echo, as a user who had typed the command would have seen it.
  std::optional<std::string> typed{};
  /// Where a run line's echo that is still coming begins, and what stands before it.
  std::optional<std::size_t> partial{};
  std::optional<std::string> partial_text{};
  /// The last line, which may still become a marker line.
  bool coming = false;
  /// The shell has printed all of it.
  bool settled = false;
  /// The blank row above is the one the run line prints before its end marker.
  bool blank_before = false;
};

using RowCells = std::function<const std::vector<ScreenCell>&(std::size_t)>;

/// The lines of vorn's own among `count` rows, each line (a row with the rows it wrapped
/// onto, as `wraps` tells) judged as a whole: marker lines, the echo of the prompt hook,
/// of a run line and of the locale switch, and what `in_flight` says may still be coming
/// (rows from `text_end` on show nothing).
std::vector<OwnLine> find_own_lines(std::size_t count, const RowCells& cells,
                                    const std::function<bool(std::size_t)>& wraps,
                                    OwnInFlight in_flight, std::size_t text_end);

/// The rendered rows, one entry per row, each line (a row with the rows it wrapped
/// onto) judged as a whole: marker lines and the blank row the run line prints before
/// its end marker, the echo of the prompt hook and of the locale switch are vorn's own;
/// the echo of a run line is shown as the prompt and the command. What `in_flight` says
/// may still be coming: a start of the run line's echo shows as the prompt alone, and
/// the last line is vorn's own when it may become a marker line.
std::vector<ScreenLine> screen_lines(const ScreenGrid& grid, OwnInFlight in_flight = {});

/// The lines that are not vorn's own, joined by LF, runs of identical rows collapsed,
/// secret values masked (also a value the terminal wrapped onto the next row).
std::string join_screen_lines(std::span<const ScreenLine> lines,
                              std::span<const std::string> secrets);

/// The screen text a snapshot shows: screen_lines without vorn's own lines, joined.
std::string snapshot_screen_text(const ScreenGrid& grid, std::span<const std::string> secrets,
                                 OwnInFlight in_flight = {});

}  // namespace vorn
