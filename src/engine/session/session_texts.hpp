#pragma once
// Small texts of sessions: quoted literals in messages and hints, white-space trims,
// command labels for lists and busy messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

/// The text in double quotes with backslash escapes: \\ \" \t \r \n \0, and any other
/// control character as \u{hex}.
std::string quoted_literal(std::string_view text);

/// Unicode white space removed at both ends (at the end only); invalid bytes are kept.
std::string trim_ws(std::string_view text);
std::string trim_end_ws(std::string_view text);

/// The words of a text (split at runs of white space) joined by single blanks; cut to
/// `max_chars` characters, with "..." appended when `ellipsis` and it was cut.
std::string word_label(std::string_view text, std::size_t max_chars, bool ellipsis);

/// The first `n` characters of a text (whole characters).
std::string first_chars(std::string_view text, std::size_t n);
/// Characters (not bytes) of a UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace vorn
