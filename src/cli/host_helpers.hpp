#pragma once
// Lists the host command builds from the inventory: filtered hosts, JSON rows,
// prune notes and labels, and the algorithm check of the configuration commands.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/ipc/host_record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace vorn {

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

/// The aliases of the hosts, in their order.
std::vector<std::string> collect_host_aliases(std::vector<Host> hosts);

/// "{alias} ({reason})" per row of a prune result.
std::vector<std::string> prune_labels(std::span<const json::Value> rows);

/// Records on each host without configuration errors whether its algorithm
/// settings build a client configuration (the failure's text when not).
void check_host_algorithms(std::span<Host> hosts);

}  // namespace vorn
