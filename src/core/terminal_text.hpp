#pragma once
// Rendering text the way a terminal leaves each line, and the private-use marks
// that stand in decoded text for erase-in-line sequences and transcript records.

#include <string>
#include <string_view>

namespace vorn {

/// U+E000: erase from the cursor to the end of the line (UTF-8).
inline constexpr std::string_view kEraseToEndMark = "\xEE\x80\x80";
/// U+E001: erase the whole line (UTF-8).
inline constexpr std::string_view kEraseLineMark = "\xEE\x80\x81";
/// U+E00F: at the start of a transcript line, marks a record line (UTF-8).
inline constexpr std::string_view kRecordMark = "\xEE\x80\x8F";

/// Renders the text line by line as a terminal leaves it: CR returns to column 0
/// (CR LF is a plain line end), BS moves left, the erase marks erase, printable
/// characters overwrite or append at the cursor, other controls are ignored. Every
/// character takes one column. The last line is written without a LF.
std::string apply_terminal_line_edits(std::string_view text);

/// Cleans captured text that may still hold raw escape sequences: text holding an
/// ESC loses its escape sequences and every control but LF; text that then holds a
/// CR is rendered with apply_terminal_line_edits.
std::string clean_terminal_text(std::string_view text);

}  // namespace vorn
