#pragma once
// Host records from the OpenSSH configuration and from ad-hoc targets
// (user@host[:port], ssh://…, IP addresses). Problems of the configuration end
// up in the record's config_errors and config_warnings; only a target that
// could inject into a command is refused as an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "store/ssh_config.hpp"

namespace vorn {

struct SshTarget {
  std::string host;
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;
};

namespace ssh_config {

/// Splits a target: "ssh://" prefixes and trailing "/" removed, user before
/// the last "@", "[v6]:port", "host:port"; several ":" make an IPv6 host.
SshTarget parse_target(std::string_view text);

/// Refuses a user or host name given as a target (not saved, not declared in
/// the configuration) that holds white space, control characters, a leading
/// "-" or shell metacharacters: such names reach ProxyCommand through %h, %r
/// and %n. A declared host is refused only for white space or a leading "-".
/// USAGE with a hint.
Result<void> validate_target(const SshTarget& target, bool host_declared);

/// Builds the record for `name` from the options that apply to it.
Host host_from_block(std::string_view name, const ParsedConfig& parsed,
                     const std::optional<std::string>& user, std::optional<std::uint16_t> port,
                     const std::string& local_user);

/// The unsaved host for a target, or none when the text is not a resolvable
/// target; an error only for a target refused by validate_target.
Result<std::optional<Host>> resolve_host(std::string_view target, std::string_view config_text,
                                         const std::string& base);

/// resolve_host against the user's own configuration file (default_path).
Result<std::optional<Host>> lookup_alias(std::string_view target);

/// One record per concrete host name that is a valid alias, tagged "imported".
std::vector<Host> import_hosts(std::string_view text, const std::string& base,
                               const std::string& local_user);

}  // namespace ssh_config
}  // namespace vorn
