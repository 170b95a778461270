#pragma once
// Repeated command-line values into typed lists; the first bad item is the
// command's USAGE error.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/config_record.hpp"
#include "core/ipc/exec_records.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

class RegexCaptures;

/// "K=V" items of `option` ("--env" or "--env-secret"): the name non-empty and
/// made of ASCII letters, digits and "_"; the value everything after the first "=".
Result<EnvPairs> parse_env_pairs(std::span<const std::string> items, std::string_view option);

/// One "REGEX=>TEXT" --respond rule; the pattern must compile.
Result<ResponderRule> parse_responder(std::string_view arg);
Result<std::vector<ResponderRule>> parse_responders(std::span<const std::string> args);

/// "{name or id or ?}@{host or ?}" of a session or forward object.
std::string session_label(const json::Value& object);

/// Labels of the `sessions` of a daemon_status answer that are not persistent.
std::vector<std::string> nonpersistent_session_labels(const json::Value& status);

/// The groups of one match in order, group 0 first; none for a group that took
/// no part in the match (it keeps its position).
std::vector<std::optional<std::string>> capture_groups(const RegexCaptures& captures);

}  // namespace vorn
