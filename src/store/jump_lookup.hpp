#pragma once
// Whether the jump hosts an imported OpenSSH host names can be reached: each
// entry must be a saved host, a host of the same import, or something the
// user's OpenSSH configuration resolves.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/host_record.hpp"

namespace vorn {

/// The first entry of the comma-separated `jump` text (entries trimmed, empty
/// ones skipped) that is neither a saved alias, nor the alias of a host of
/// `imported`, nor resolved by ssh_config::lookup_alias; none when every entry
/// resolves. Tests are made in that order, and entries after the answer are not
/// looked at. Reads the user's OpenSSH configuration (blocking).
std::optional<std::string> first_unresolvable_jump(std::string_view jump,
                                                   const std::vector<std::string>& saved_aliases,
                                                   const std::vector<Host>& imported);

}  // namespace vorn
