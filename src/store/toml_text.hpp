#pragma once
// Our own TOML writer pieces. hosts.toml has a fixed layout, so its text is
// built by hand from these instead of by a library's renderer.

#include <string>
#include <string_view>

namespace vorn {

/// The TOML string for `text` in the first form that holds it without an
/// escape: basic, literal, multi-line basic, multi-line literal; otherwise a
/// basic string with escapes (multi-line when the text holds a line feed).
/// The caller checks that the text is valid UTF-8.
std::string toml_string(std::string_view text);

/// A key: bare when it is only ASCII letters, digits, "-" and "_", else quoted.
std::string toml_key(std::string_view key);

}  // namespace vorn
