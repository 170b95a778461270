#pragma once
// `host edit`: one saved host changed under the inventory lock, and the small
// helpers of `host prune` and the configuration check.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/home.hpp"
#include "core/ipc/host_record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

/// What an edit changes; an absent value leaves the field as it is.
struct HostEditArgs {
  std::string alias;
  std::optional<std::string> hostname;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> key;  // made absolute; clears key_name
  std::optional<std::string> key_name;  // clears key
  bool no_key = false;
  std::optional<std::string> jump;
  bool no_jump = false;
  std::vector<std::string> add_tag;
  std::vector<std::string> rm_tag;
  std::optional<std::string> note;  // blank: cleared
  std::optional<std::string> encoding;  // stored as given, also empty
  std::optional<std::string> proxy_command;  // blank: cleared
  bool legacy_algos = false;
  bool no_legacy_algos = false;
  std::optional<std::string> host_key_policy;  // empty: cleared
  std::optional<std::string> host_key_alias;   // empty: cleared
  std::optional<std::string> compression;      // "yes", "no", else cleared
  std::optional<std::optional<std::string>> expires;  // given: set or cleared
};

/// A key file argument made absolute against the current folder.
std::string absolute_key_path(const std::string& key);

/// Applies the edit to the saved host under hosts.lock and writes the
/// inventory back in alias order; gives the host as saved.
Result<Host> apply_host_edit(const DataHome& home, const HostEditArgs& args);

/// "{alias} ({reason})" per row of a prune result.
std::vector<std::string> prune_labels(std::span<const json::Value> rows);

/// Records on each host without configuration errors whether its algorithm
/// settings build a client configuration (the failure's text when not).
void check_host_algorithms(std::span<Host> hosts);

}  // namespace vorn
