#pragma once
// Lists the host command builds from the inventory: filtered hosts, JSON rows,
// prune notes, and the jump-chain check of host add and edit.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/ipc/host_record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "store/rfc3339.hpp"

namespace vorn {

class HostStore;

/// The hosts carrying `tag` (exact) and whose alias, host, user, note, OS name,
/// host name or a tag contains `query` (lower-cased by the caller) in lower case.
std::vector<Host> filter_hosts_by_query(std::vector<Host> hosts, const std::optional<std::string>& tag,
                                        const std::optional<std::string>& query);

/// The JSON row of `host list --json`: the saved fields, `auth`, `expired` when
/// the expiry has passed, `same_as` with the other saved hosts of the same target.
json::Value host_list_json_row(const Host& host, std::span<const std::string> secret_names,
                               std::span<const Host> saved, Instant now);

/// (alias, note) of every saved host with a status note (`host prune`).
std::vector<std::pair<std::string, std::string>> host_status_notes(
    std::span<const Host> saved, std::optional<HumanDuration> unused_for, Instant now);

/// The saved hosts among a selector's hosts (`host export`).
std::vector<Host> collect_retained_hosts(std::vector<Host> hosts);
std::vector<std::string> collect_host_aliases(std::vector<Host> hosts);

/// The jump text of a host being added or edited: no part names the host
/// itself, every part resolves, and the chain has no cycle.
Result<void> check_jump_chain(const HostStore& store, const std::string& alias,
                              const std::string& jump);

}  // namespace vorn
