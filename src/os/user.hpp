#pragma once
// Who we run as. The name comes from the password database, never from $USER, which
// differs between a desktop, ssh, cron and CI.

#include <optional>
#include <string>

namespace vorn::os {

/// The real user id of this process.
unsigned current_uid();

/// The login name of current_uid() (getpwuid_r); none when the database has no entry.
std::optional<std::string> current_user_name();

/// The home folder the password database gives for current_uid(); none when the
/// database has no entry or the entry's folder is empty.
std::optional<std::string> current_user_home();

}  // namespace vorn::os
