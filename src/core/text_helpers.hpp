#pragma once
// Text helpers that fix visible details of what vorn shows: secret masking and the
// folding of repeated screen rows.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

/// The lines of a text split at LF, a CR before the LF removed with it; a final LF
/// starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

/// The mask that replaces a secret value.
inline constexpr std::string_view kSecretMask = "******";

/// The text with every occurrence of each secret value of at least 3 bytes replaced
/// by "******". Occurrences are found in the original text, so the result does not
/// depend on the order of the list: a value inside a longer one, or two values that
/// overlap, are covered by one mask and leave no part of either in clear.
std::string mask_secret_values(std::string_view text, std::span<const std::string> secrets);

/// The same rule, but every byte covered by an occurrence becomes "*", so the text keeps
/// its length (captured output files and their previews).
std::string mask_secret_bytes(std::string_view text, std::span<const std::string> secrets);
/// mask_secret_bytes without the copy: the occurrences are found in `text` as it was.
void mask_secret_bytes_in_place(std::string& text, std::span<const std::string> secrets);

/// Whether mask_secret_values and mask_secret_bytes mask a value at all (3 bytes or more).
bool is_maskable_secret(std::string_view value);

/// The byte ranges [begin, end) those masks cover, in text order: every occurrence of
/// each value, overlapping occurrences merged into one range.
std::vector<std::pair<std::size_t, std::size_t>> secret_spans(std::string_view text,
                                                              std::span<const std::string> secrets);

/// How many bytes at the end of `text` are the start of a secret value, short of the
/// whole (a value still arriving): 3 or more, as a value of fewer bytes is not masked
/// either; 0 when there is none.
std::size_t secret_start_at_end(std::string_view text, std::span<const std::string> secrets);

/// Renders a terminal screen (rows separated by LF) for agents: trailing white space
/// removed, runs of more than 8 equal punctuation characters cut to 8, leading and
/// trailing empty rows dropped, and 4 or more identical rows folded into one row
/// followed by "   [× N identical rows]". Every row ends with LF.
std::string collapse_identical_rows(std::string_view screen);

}  // namespace vorn
