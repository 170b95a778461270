#pragma once
// The user's search path for new terminals. Here it is a marked block in
// ~/.profile, which login shells read after the system's /etc/environment:
//   # >>> vorn PATH >>>
//   PATH='/opt/vorn':"$PATH"; export PATH
//   # <<< vorn PATH <<<
// Only that block is ever rewritten; the rest of the file stays byte for byte.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn {

/// Where the search paths live (the real ones, or a fixture's).
struct PathFiles {
  std::string home;                                 // holds .profile
  std::string etc_environment = "/etc/environment";  // the system PATH
};

/// Named apart from the copy engine's PathStatus: two classes of one name in
/// one namespace break the one-definition rule once both are linked into vorn.
struct TerminalPathStatus {
  std::optional<std::string> new_terminals_run;  // the first executable vorn found
  std::optional<std::string> unclosed_quote;     // never set here: no cmd.exe quoting
  bool on_user_path = false;
  bool on_system_path = false;
  /// A bash login file that bash reads instead of ~/.profile, when it exists
  /// and does not mention .profile.
  std::optional<std::string> shadowed_by;
};

/// Makes the folder the first entry of the user PATH (other entries naming it
/// and empty ones dropped). A folder holding ':' or a line break cannot be a
/// PATH entry: USAGE.
Result<void> user_path_add(const PathFiles& files, std::string_view folder);
/// Removes every entry naming the folder (and empty ones); the block goes when
/// nothing is left in it.
Result<void> user_path_remove(const PathFiles& files, std::string_view folder);

/// Which vorn new terminals run, and whether the folder is on either PATH.
Result<TerminalPathStatus> new_terminal_path_status(const PathFiles& files, std::string_view folder);

/// The user entries of the block in a ~/.profile text (empty without a block);
/// IO when the block is there but not in the form we write.
Result<std::vector<std::string>> parse_profile_block(std::string_view profile,
                                                     std::string_view profile_path);

/// The PATH of an /etc/environment text; none when it sets no PATH.
std::optional<std::string> etc_environment_path(std::string_view text);

}  // namespace vorn
