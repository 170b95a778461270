#include "store/host_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "store/unicode_text.hpp"

namespace vorn {

Result<void> validate_alias(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64 && name[0] != '-';
  for (unsigned char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    ok = ok && allowed;
  }
  if (ok) return {};
  return make_error(ErrorCode::kUsage,
                    "invalid alias '{}': use letters, digits, '-', '_', '.' (max 64 chars)", name);
}

Result<void> parse_host_key_policy(std::string_view policy) {
  if (policy == "tofu" || policy == "strict") return {};
  return make_error(ErrorCode::kUsage, "invalid host_key_policy '{}': use tofu or strict", policy);
}

std::optional<std::vector<std::string>> find_jump_cycle(std::string_view name,
                                                        const JumpLookup& lookup,
                                                        std::vector<std::string>& path) {
  if (auto it = std::find(path.begin(), path.end(), name); it != path.end()) {
    std::vector<std::string> cycle(it, path.end());
    cycle.emplace_back(name);
    return cycle;
  }
  if (path.size() > 16) return std::nullopt;
  path.emplace_back(name);
  if (auto jump = lookup(name)) {
    std::size_t start = 0;
    while (start <= jump->size()) {
      std::size_t comma = jump->find(',', start);
      if (comma == std::string::npos) comma = jump->size();
      const std::string_view part =
          trim_white_space(std::string_view(*jump).substr(start, comma - start));
      start = comma + 1;
      if (part.empty()) continue;
      if (auto cycle = find_jump_cycle(part, lookup, path)) {
        path.pop_back();
        return cycle;
      }
    }
  }
  path.pop_back();
  return std::nullopt;
}

bool same_target(const Host& a, const Host& b) {
  return a.user == b.user && ascii_lower(a.host) == ascii_lower(b.host) && a.port == b.port &&
         a.jump == b.jump && a.proxy_command == b.proxy_command;
}

std::optional<std::string> status_note(const Host& host,
                                       std::optional<std::chrono::milliseconds> max_age,
                                       Instant now) {
  if (host.expires) {
    if (auto t = parse_rfc3339(*host.expires); t && now >= t->instant) {
      return fmt::format("expired {}", *host.expires);
    }
  }
  if (!max_age || !host.facts || !host.facts->last_ok) return std::nullopt;
  auto last = parse_rfc3339(*host.facts->last_ok);
  if (!last) return std::nullopt;
  // More than max_age since then: now lies strictly after last_ok + max_age.
  const std::int64_t ms = std::max<std::int64_t>(max_age->count(), 0);
  Instant limit{last->instant.secs + ms / 1000,
                last->instant.nanos + static_cast<std::uint32_t>(ms % 1000) * 1000000};
  if (limit.nanos >= 1000000000) {
    limit.nanos -= 1000000000;
    ++limit.secs;
  }
  if (now > limit) return fmt::format("last ok {}", *host.facts->last_ok);
  return std::nullopt;
}

Result<void> ensure_supported_config(const Host& host) {
  if (host.config_errors.empty()) return {};
  std::string joined;
  for (const auto& e : host.config_errors) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  return make_error(ErrorCode::kUsage, "host '{}': unsupported SSH configuration: {}", host.alias,
                    joined)
      .with_hint(
          "run `vorn host check-config --ssh-config FILE`; correct the configuration or use "
          "OpenSSH explicitly for this host");
}

}  // namespace vorn
