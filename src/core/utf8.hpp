#pragma once
// Small UTF-8 helpers over byte strings.

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

/// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code
/// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The bytes as UTF-8 with each ill-formed sequence replaced by U+FFFD, one per maximal
/// subpart (the WHATWG decoder's rule).
std::string utf8_lossy(std::string_view bytes);

/// The text without Unicode white space (White_Space property) at either end; none when
/// the bytes are not valid UTF-8.
std::optional<std::string_view> trim_unicode_whitespace(std::string_view bytes);

}  // namespace vorn
