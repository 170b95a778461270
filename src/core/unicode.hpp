#pragma once
// Unicode character properties, and the text rules built on them that the
// OpenSSH-compatible parts need: White_Space, full lower-casing for
// case-insensitive patterns, upper-casing a first letter.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

/// Whether a code point is alphabetic (the Alphabetic property) or numeric (general
/// category Nd, Nl or No).
bool is_unicode_alphanumeric(char32_t c);

/// Byte length of the White_Space character at `pos`, or 0 when the character
/// there is none (an ill-formed byte is no white space).
std::size_t white_space_len(std::string_view text, std::size_t pos);

/// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

/// True when any character of the text is White_Space.
bool has_white_space(std::string_view text);

/// Full Unicode lower-casing (ill-formed bytes become U+FFFD).
std::string unicode_lower(std::string_view text);

/// The text with its first character upper-cased by the full mapping (ß -> SS);
/// the rest unchanged.
std::string capitalize_first(std::string_view text);

/// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace vorn
