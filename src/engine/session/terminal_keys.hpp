#pragma once
// Named keys of `session send`: "down*3,enter", "ctrl-c", "shift-up" and the like,
// turned into the bytes a terminal sends for them.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn {

/// One byte string per key press, in order. `application_cursor` sends the plain
/// arrows, Home and End in their ESC O form. All or nothing: USAGE "unknown key '{}'"
/// (with the list of keys as hint) or "bad repeat in key '{}'" for the first bad part.
Result<std::vector<std::string>> keys_to_bytes(std::string_view keys, bool application_cursor);

}  // namespace vorn
