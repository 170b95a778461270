#pragma once
// The settings as the TOML text the `config` command shows: the plain keys in
// their fixed order, then one [[responders]] table per rule.

#include <span>
#include <string>

#include "core/ipc/config_record.hpp"

namespace vorn {

/// A TOML document being written: the top-level table's lines, and the
/// sub-tables that follow them.
struct TomlDocument {
  std::string top;
  std::string tables;
  /// The top-level lines, then each table after an empty line.
  std::string render() const { return top + tables; }
};

/// Writes the key `responders`: "responders = []" in the top-level table when
/// there is no rule, else one [[responders]] table per rule (pattern, reply,
/// enter), so the rules always follow all plain keys.
void serialize_responders_toml(std::span<const ResponderRule> rules, TomlDocument& doc);

/// The whole settings document, keys in the order of config.toml.
std::string config_to_toml(const Config& config);

}  // namespace vorn
