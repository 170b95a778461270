#pragma once
// Facts about the running process itself.

#include <string>
#include <system_error>

namespace vorn::os {

/// This process's id.
unsigned current_pid();

/// The absolute path of the running executable file, symlinks resolved
/// (/proc/self/exe).
std::string executable_path(std::error_code& ec);

}  // namespace vorn::os
