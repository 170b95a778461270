#pragma once
// Arguments meant for the remote side. Git Bash (MSYS) rewrites /unix/paths
// into Windows paths before a program sees them: the repair turns the common
// prefixes back (only when MSYSTEM is set); the checks then refuse what still
// looks like a Windows path, a remote command that starts with '-', and vorn
// options that stand after `--`.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "core/result.hpp"

namespace vorn {

using EnvGetter = std::function<std::optional<std::string>(const char*)>;
using MsysRootProbe = std::function<std::optional<std::string>()>;  // cygpath -m /

struct PrefixRule {
  std::string prefix;  // forward slashes, no trailing slash, never empty
  std::string replacement;
};

/// TEMP, TMP (to /tmp), the MSYS root (to nothing) and USERPROFILE (to ~), each
/// only when known. An empty prefix would stand before every argument: skipped.
std::vector<PrefixRule> git_bash_prefixes(const EnvGetter& env, const MsysRootProbe& root);

/// One argument with the first matching prefix turned back; none when unchanged.
std::optional<std::string> repair_argument(const std::string& arg,
                                           const std::vector<PrefixRule>& rules);

/// Repairs the remote arguments in place when MSYSTEM is set; the repaired
/// texts (for the "[vorn] restored ..." note), empty when nothing changed.
std::vector<std::string> git_bash_repair(cli::Cli& cli, const EnvGetter& env,
                                         const MsysRootProbe& root);

/// The checks; USAGE with the reason and a hint.
Result<void> check_remote_arguments(const cli::Cli& cli);

}  // namespace vorn
