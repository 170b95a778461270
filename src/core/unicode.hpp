#pragma once
// Unicode character properties.

namespace vorn {

/// Whether a code point is alphabetic (the Alphabetic property) or numeric (general
/// category Nd, Nl or No).
bool is_unicode_alphanumeric(char32_t c);

}  // namespace vorn
