#pragma once
// Small UTF-8 helpers over byte strings. Invalid bytes are never fatal: readers see
// them as U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr char32_t kReplacementChar = U'\uFFFD';
/// U+FFFD as UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

/// The length of the run of ASCII bytes (below 0x80) that starts the text.
std::size_t ascii_prefix_length(std::string_view bytes);

/// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code
/// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The bytes as UTF-8 with each ill-formed sequence replaced by U+FFFD, one per maximal
/// subpart (the WHATWG decoder's rule).
std::string utf8_lossy(std::string_view bytes);

/// utf8_lossy for a stream: appends to `out`; unless `last`, an incomplete sequence at
/// the end is left undecoded. Returns the number of bytes consumed.
std::size_t utf8_decode_lossy(std::string_view bytes, std::string& out, bool last);

/// The text without Unicode white space (White_Space property) at either end; none when
/// the bytes are not valid UTF-8.
std::optional<std::string_view> trim_unicode_whitespace(std::string_view bytes);

/// The text without Unicode white space at its end (invalid bytes are kept).
std::string_view trim_end_unicode_whitespace(std::string_view text);

/// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

/// The byte length of the well-formed UTF-8 character at `pos`, or 0 when the bytes there
/// are ill-formed or cut off by the end of the text; its code point goes to `code_point`
/// when one is given. Precondition: pos < text.size().
std::size_t utf8_char_length(std::string_view text, std::size_t pos,
                             char32_t* code_point = nullptr);

/// Reads the code point at `pos` and advances `pos` past it. A byte that does not
/// start a well-formed sequence reads as U+FFFD and advances by one byte.
/// Precondition: pos < text.size().
char32_t utf8_next(std::string_view text, std::size_t& pos);

/// Appends the UTF-8 form of a code point (surrogates and values above U+10FFFF as U+FFFD).
void utf8_append(std::string& out, char32_t cp);

/// True when `pos` falls between two characters (or at either end) of UTF-8 text:
/// the byte there is not a continuation byte.
inline bool utf8_is_boundary(std::string_view text, std::size_t pos) {
  return pos == 0 || pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace vorn
