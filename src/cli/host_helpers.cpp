#include "cli/host_helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/command_helpers.hpp"
#include "cli/host_print.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/utf8.hpp"
#include "store/host_rules.hpp"
#include "store/host_store.hpp"
#include "store/unicode_text.hpp"

namespace vorn {

std::vector<Host> filter_hosts_by_query(std::vector<Host> hosts, const std::optional<std::string>& tag,
                                        const std::optional<std::string>& query) {
  auto matches = [&](const Host& h) {
    if (tag && std::find(h.tags.begin(), h.tags.end(), *tag) == h.tags.end()) return false;
    if (!query) return true;
    auto has = [&](const std::string& field) {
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

std::vector<Host> collect_retained_hosts(std::vector<Host> hosts) {
  std::erase_if(hosts, [](const Host& h) { return h.unsaved; });
  return hosts;
}

std::vector<std::string> collect_host_aliases(std::vector<Host> hosts) {
  std::vector<std::string> aliases;
  aliases.reserve(hosts.size());
  for (Host& h : hosts) aliases.push_back(std::move(h.alias));
  return aliases;
}

Result<void> check_jump_chain(const HostStore& store, const std::string& alias,
                              const std::string& jump) {
  for (std::string_view part : comma_parts(jump)) {
    const auto trimmed = trim_unicode_whitespace(part);
    const std::string name(trimmed ? *trimmed : part);
    if (name.empty()) continue;
    if (name == alias) return Error::usage("a host cannot jump through itself");
    if (auto resolved = store.resolve(name); !resolved) {
      Error e = resolved.error();
      e.hint = "add the jump host first (or use user@host[:port])";
      return e;
    }
  }
  auto saved = store.list();
  if (!saved) return saved.error();
  JumpLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == alias) return jump;
    for (const Host& h : *saved) {
      if (h.alias == name) return h.jump;
    }
    return std::nullopt;
  };
  std::vector<std::string> path;
  if (auto cycle = find_jump_cycle(alias, lookup, path)) {
    return Error::usage(fmt::format("jump host cycle: {}", fmt::join(*cycle, " -> ")));
  }
  return {};
}

}  // namespace vorn
