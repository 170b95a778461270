/*
 * Prepares the data behind the host commands from Host records already in memory: narrowed lists,
 * JSON rows, prune notes and labels, and algorithm errors stored on the hosts. The functions share
 * no state; each works from its arguments, and the current time comes in as `now`. Lists passed by
 * value are consumed and rebuilt, while the algorithm check changes the caller's hosts in place.
 */
#include "cli/host_helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/command_helpers.hpp"
#include "cli/host_print.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "engine/ssh/algorithms.hpp"
#include "store/host_rules.hpp"
#include "store/host_store.hpp"

namespace vorn {

std::vector<Host> filter_hosts_by_query(std::vector<Host> hosts, const std::optional<std::string>& tag,
                                        const std::optional<std::string>& query) {
  auto matches = [&](const Host& h) {
    // Tag and query must both hold when both are given; an absent filter lets the host pass.
    if (tag && std::find(h.tags.begin(), h.tags.end(), *tag) == h.tags.end()) return false;
    if (!query) return true;
    auto has = [&](const std::string& field) {
      // Only the field is lowered, so the query "Web" cannot match the alias "web-1", while "web"
      // does.
      return unicode_lower(field).find(*query) != std::string::npos;
    };
    if (has(h.alias) || has(h.host) || has(h.user)) return true;
    if (h.note && has(*h.note)) return true;
    if (h.facts && h.facts->os_pretty && has(*h.facts->os_pretty)) return true;
    if (h.facts && h.facts->hostname && has(*h.facts->hostname)) return true;
    return std::any_of(h.tags.begin(), h.tags.end(), has);
  };
  std::erase_if(hosts, [&](const Host& h) { return !matches(h); });
  return hosts;
}

json::Value host_list_json_row(const Host& host, std::span<const std::string> secret_names,
                               std::span<const Host> saved, Instant now) {
  json::Value row = to_value(host);
  if (!row.is_object()) row = json::Value::object();
  json::Object& o = row.as_object();
  o.insert("auth", host_auth_modes(host, secret_names));
  if (host.expires) {
    // An expiry equal to `now` already counts as expired; one that does not parse adds no member.
    if (auto t = parse_rfc3339(*host.expires); t && t->instant <= now) o.insert("expired", true);
  }
  json::Array same;
  for (std::string& alias : hosts_with_same_target(host, saved)) same.push_back(json::Value(std::move(alias)));
  if (!same.empty()) o.insert("same_as", json::Value(std::move(same)));
  return row;
}

std::vector<std::pair<std::string, std::string>> host_status_notes(
    std::span<const Host> saved, std::optional<HumanDuration> unused_for, Instant now) {
  std::vector<std::pair<std::string, std::string>> notes;
  for (const Host& h : saved) {
    if (auto note = status_note(h, unused_for, now)) notes.emplace_back(h.alias, *note);
  }
  return notes;
}

std::vector<std::string> collect_host_aliases(std::vector<Host> hosts) {
  std::vector<std::string> aliases;
  aliases.reserve(hosts.size());
  for (Host& h : hosts) aliases.push_back(std::move(h.alias));
  return aliases;
}

std::vector<std::string> prune_labels(std::span<const json::Value> rows) {
  std::vector<std::string> labels;
  for (const json::Value& row : rows) {
    auto text = [&](std::string_view key) {
      const json::Value* v = row.find(key);
      // A missing or non-string member becomes empty text, so a row with only the alias "web"
      // gives "web ()".
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    labels.push_back(fmt::format("{} ({})", text("alias"), text("reason")));
  }
  return labels;
}

void check_host_algorithms(std::span<Host> hosts) {
  for (Host& h : hosts) {
    // Errors already present are kept and the build is not tried, so repeating the check adds no
    // second message.
    if (!h.config_errors.empty()) continue;
    auto built = build_client_config(h, {}, h.compression.value_or(false));
    if (!built) h.config_errors.push_back(built.error().message);
  }
}

}  // namespace vorn
