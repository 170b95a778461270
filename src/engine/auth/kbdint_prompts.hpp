#pragma once
// How vorn answers keyboard-interactive prompts: from the login user name and
// the stored password only, never a second factor.

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

/// The answer to one prompt (its text and whether the server wants the
/// answer echoed), or none when vorn must not answer it.
std::optional<std::string> keyboard_interactive_prompts(std::string_view prompt, bool echo,
                                                        const std::string& user,
                                                        const std::string& password);

/// The prompt's text with Unicode white space removed from both ends.
std::string trim_prompt(std::string_view prompt);

}  // namespace vorn
