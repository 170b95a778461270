#pragma once
// Helpers shared by the store tests: writers in several processes, and
// OpenSSH's own resolution of a configuration for comparison.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

/// Runs `work(index)` in `processes` forked children started together; each
/// returns its count of failures. Gives the total, or none when a child did not
/// finish.
std::optional<int> run_in_processes(int processes, const std::function<int(int)>& work);

/// `ssh -G` output as keyword -> values (repeated keywords keep every value);
/// none when the command fails.
using SshOptions = std::map<std::string, std::vector<std::string>>;
std::optional<SshOptions> ssh_dash_g(const std::string& config, const std::string& name,
                                     const std::string& home = "");

}  // namespace vorn::test
