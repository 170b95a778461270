#pragma once
// A local file that could not be read or written, said with its path and, where the
// cause has a remedy, a hint that names it: a permission is no full disk.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn {

/// The next step for a failure `errno_value` on `path`: its permissions for EACCES and
/// EPERM, room on its disk for ENOSPC and EDQUOT, another home for EROFS, the link or
/// file in the way for ELOOP and ENOTDIR (naming the part that is no folder, when it can
/// be told), moving away what stands at `path` for a refusal of its kind
/// (os::file_kind_category); none for other causes.
std::optional<std::string> file_error_hint(int errno_value, std::string_view path);

/// IO "{verb} {path}: {system text}" with file_error_hint's hint.
Error file_error(std::string_view verb, std::string_view path, int errno_value);

}  // namespace vorn
