#pragma once
// Words and remote paths as arguments of the POSIX shell command lines vorn runs
// on hosts.

#include <string>
#include <string_view>

namespace vorn {

/// The word as one POSIX shell word: unchanged when it is non-empty, made only of
/// ASCII letters, digits and "-_./=:@%+," and does not begin with "=" (zsh expands
/// `=word` to a command's path); otherwise single-quoted, each "'" written '\''.
std::string shell_quote(std::string_view word);

/// A remote path as one shell word in which only a leading "~" or "~/" is expanded
/// by the remote shell (as "$HOME" in double quotes); "~user" stays literal.
std::string remote_path_arg(std::string_view path);

}  // namespace vorn
