#pragma once
// Asking the person for a secret (a password, a passphrase, a named secret)
// without showing it, and for the confirmation of a host key.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

/// With `from_stdin`: all of standard input, trailing line ends removed; it must
/// be UTF-8 (IO) and one line (USAGE), not empty (USAGE "empty secret on stdin").
/// Else, when standard input is a terminal: the prompt on the terminal and one
/// line typed without echo (USAGE "empty value" for an empty one). Without a
/// terminal: USAGE "no terminal and no desktop dialog for a hidden prompt".
Result<std::string> prompt_secret(std::string_view prompt, bool from_stdin);

/// The secret rules applied to bytes read from standard input.
Result<std::string> secret_from_stdin_bytes(std::string& bytes);

/// 1 the user answered yes, 0 no (Enter alone is no), 2 there is no terminal to ask.
int confirm_trust_dialog(std::string_view message);

}  // namespace vorn
