#pragma once
// What the OpenSSH-compatible parts read about the local user.

#include <optional>
#include <string>

#include "core/result.hpp"

namespace vorn {

/// The user's home folder: $HOME when set and not empty, else the folder the
/// password database gives for the current user; none when neither is known.
std::optional<std::string> home_folder();

/// The home folder, or IO "cannot determine the user's home directory".
Result<std::string> user_home_dir();

/// The local user name: $USER, else $USERNAME, else the password database's
/// name, else "root". A variable that is unset or not valid UTF-8 counts as
/// absent; an empty value is used.
std::string default_local_user();

}  // namespace vorn
