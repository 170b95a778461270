#pragma once
// Replacing files that belong to the user rather than to vorn's home (a shell
// profile, an agent's skill file): in one rename, with given permission bits.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

/// Writes `text` beside the file the name leads to (through a symlink, which
/// stays a symlink) and renames it over that file, with `mode` as its
/// permission bits. Readers see the old or the new text, never a part.
Result<void> replace_user_file(const std::string& name, std::string_view text, unsigned mode);

}  // namespace vorn
