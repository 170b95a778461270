#pragma once
// A terminal screen as plain text: the cells the emulator shows, their rendering as
// lines with non-dominant styles marked, the screen's fingerprint and the text a
// snapshot shows. Pure functions over a copy of the cells, so they are tested without
// an emulator.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
};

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

/// The screen text a snapshot shows: lines holding the prompt hook's name dropped,
/// lines joined by LF, runs of identical rows collapsed, secret values masked.
std::string snapshot_screen_text(std::string_view screen_text,
                                 std::span<const std::string> secrets);

}  // namespace vorn
