/*
 * Combines findings from two probes into one list ordered by severity, judges health from such a
 * list, and folds repeated log lines into one text per group. The functions keep no state between
 * calls, and input order decides every tie: the first of two equal findings or lines is the one
 * kept.
 */
#include "engine/probe/diag_merge.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/text_helpers.hpp"
#include "core/unicode.hpp"

namespace vorn {
namespace {

struct LogLineGroup {
  std::string key;
  std::string line;  // the group's first line, trimmed
  std::uint64_t count = 1;
  std::string last;  // time field of the latest line; empty when it had none
};

// Journal lines are "time host message": the time is kept for the suffix, the
// host takes no part in the key. Fewer than three fields: no time, the whole
// line is the key's source.
void split_fields(std::string_view line, std::string_view& time, std::string_view& source) {
  // When there is no first space, npos is passed on instead of searching from npos + 1, which
  // would wrap to 0.
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    time = {};
    source = line;
    return;
  }
  time = line.substr(0, first);
  source = line.substr(second + 1);
}

// Replaces digits one for one, so the number of digits still matters: "after 30s" and "after 45s"
// share a key, while "after 5s" has another.
std::string digits_to_zero(std::string_view text) {
  std::string key(text);
  for (char& c : key) {
    if (c >= '0' && c <= '9') c = '0';
  }
  return key;
}

}  // namespace

std::vector<Finding> merge_diag_findings(
    std::vector<Finding> status_findings,
    const std::optional<std::vector<Finding>>& sample_findings) {
  std::vector<Finding> out = std::move(status_findings);
  if (sample_findings) {
    for (const Finding& f : *sample_findings) {
      // Compares against the growing list, so repeated messages within the sample are dropped too.
      const bool seen = std::any_of(out.begin(), out.end(),
                                    [&](const Finding& o) { return o.message == f.message; });
      if (!seen) out.push_back(f);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.severity > b.severity; });
  return out;
}

bool diag_healthy(std::span<const Finding> findings) {
  return std::none_of(findings.begin(), findings.end(),
                      [](const Finding& f) { return f.severity != Severity::kInfo; });
}

std::vector<std::string> dedupe_log_lines(std::string_view text) {
  std::vector<LogLineGroup> groups;
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim_white_space(raw);
    if (line.empty()) continue;
    std::string_view time;
    std::string_view source;
    split_fields(line, time, source);
    std::string key = digits_to_zero(source);
    // A linear search over a vector keeps the groups in order of first appearance.
    auto found = std::find_if(groups.begin(), groups.end(),
                              [&](const LogLineGroup& g) { return g.key == key; });
    if (found != groups.end()) {
      ++found->count;
      // Overwritten on each repeat, so the time is the latest only if the text runs from oldest to
      // newest.
      found->last = std::string(time);
    } else {
      groups.push_back(LogLineGroup{std::move(key), std::string(line), 1, std::string(time)});
    }
  }
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    if (g.count == 1) {
      out.push_back(std::move(g.line));
    } else {
      out.push_back(fmt::format("{}  [\u00d7{}, last {}]", g.line, g.count, g.last));
    }
  }
  return out;
}

}  // namespace vorn
