#include "store/host_rules.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vorn {
namespace {

constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max();

Error expires_error(std::string_view trimmed) {
  return make_error(ErrorCode::kUsage,
                    "invalid --expires '{}': use a duration (4h, 7d), a date (2026-10-10) or an "
                    "RFC 3339 time",
                    trimmed);
}

// The local UTC offset in force at an instant.
std::optional<int> local_offset_at(std::int64_t unix_secs) {
  const time_t t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return static_cast<int>(tm.tm_gmtoff);
}

// Local midnight at the start of a date: the earlier one when it occurs twice,
// none when the clocks skip it.
std::optional<std::int64_t> local_midnight(int year, int month, int day) {
  std::optional<std::int64_t> best;
  for (int isdst : {0, 1}) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = isdst;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    struct tm back {};
    if (localtime_r(&t, &back) == nullptr) continue;
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
        back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0) {
      continue;
    }
    if (!best || t < *best) best = t;
  }
  return best;
}

// "%Y-%m-%d": digits, a dash, one or two digits, a dash, one or two digits.
std::optional<std::array<int, 3>> parse_date(std::string_view s) {
  std::array<int, 3> parts{};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t start = pos;
    int v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < (i == 0 ? 4u : 2u)) {
      v = v * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    parts[static_cast<std::size_t>(i)] = v;
    if (i < 2) {
      if (pos >= s.size() || s[pos] != '-') return std::nullopt;
      ++pos;
    }
  }
  if (pos != s.size() || parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31) {
    return std::nullopt;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(
      days_from_civil(parts[0], static_cast<unsigned>(parts[1]), static_cast<unsigned>(parts[2])),
      y, m, d);
  if (y != parts[0] || m != static_cast<unsigned>(parts[1]) ||
      d != static_cast<unsigned>(parts[2])) {
    return std::nullopt;  // 2026-02-30 and the like
  }
  return parts;
}

}  // namespace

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

std::optional<std::string> drive_letter_alias_note(std::string_view name) {
  if (name.size() != 1) return std::nullopt;
  return fmt::format(
      "note: `vorn cp` reads {0}:PATH as a local path (a drive letter); copy to and from {0} "
      "with `vorn upload {0} ...` and `vorn download {0} ...`\n",
      name);
}

Result<void> parse_host_key_policy(std::string_view policy) {
  if (policy == "tofu" || policy == "strict") return {};
  return make_error(ErrorCode::kUsage, "invalid host_key_policy '{}': use tofu or strict", policy);
}

std::vector<std::string_view> comma_parts(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view part = trim_white_space(text.substr(start, comma - start));
    if (!part.empty()) out.push_back(part);
    start = comma + 1;
  }
  return out;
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
    for (const std::string_view part : comma_parts(*jump)) {
      if (auto cycle = find_jump_cycle(part, lookup, path)) {
        path.pop_back();
        return cycle;
      }
    }
  }
  path.pop_back();
  return std::nullopt;
}

Result<HumanDuration> parse_duration_arg(std::string_view arg) {
  auto d = read_human_duration(trim_white_space(arg));
  if (!d) return make_error(ErrorCode::kUsage, "invalid duration '{}': use e.g. 4h, 7d, 30d", arg);
  return *d;
}

Result<std::string> parse_expires(std::string_view arg) {
  return parse_expires_at(arg, now_instant());
}

Result<std::string> parse_expires_at(std::string_view arg, Instant now) {
  const std::string_view t = trim_white_space(arg);
  if (auto time = parse_rfc3339(t)) {
    if (auto text = format_rfc3339_secs(time->instant.secs, time->offset_secs)) return *text;
    return expires_error(t);
  }
  if (auto date = parse_date(t)) {
    const auto midnight = local_midnight((*date)[0], (*date)[1], (*date)[2]);
    if (!midnight) return expires_error(t);
    const auto offset = local_offset_at(*midnight);
    if (!offset) return expires_error(t);
    if (auto text = format_rfc3339_secs(*midnight, *offset)) return *text;
    return expires_error(t);
  }
  if (auto d = read_human_duration(t)) {
    if (d->secs > static_cast<std::uint64_t>(kMaxMillis / 1000)) return expires_error(t);
    const std::int64_t at = now.secs + static_cast<std::int64_t>(d->secs) +
                            (now.nanos + d->nanos >= 1000000000 ? 1 : 0);
    const auto offset = local_offset_at(at);
    if (!offset) return expires_error(t);
    if (auto text = format_rfc3339_secs(at, *offset)) return *text;
  }
  return expires_error(t);
}

bool same_target(const Host& a, const Host& b) {
  return a.user == b.user && ascii_lower(a.host) == ascii_lower(b.host) && a.port == b.port &&
         a.jump == b.jump && a.proxy_command == b.proxy_command;
}

std::optional<std::string> status_note(const Host& host, std::optional<HumanDuration> max_age,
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
  // An age beyond a signed 64-bit count of milliseconds gives no note.
  if (max_age->secs > static_cast<std::uint64_t>(kMaxMillis / 1000)) return std::nullopt;
  Instant limit{last->instant.secs + static_cast<std::int64_t>(max_age->secs),
                last->instant.nanos + max_age->nanos};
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
