#pragma once
// The parts of `diag` that work on what the host already answered: the
// merged and sorted findings, the health verdict and the folding of repeated
// log lines.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/probe_records.hpp"

namespace vorn {

/// Collects at most 20 journal lines of priority err or worse from the last
/// hour, else the last 20 kernel messages, each cut to 300 characters.
inline constexpr std::string_view kRecentErrorsScript =
    "T=; timeout 5 true 2>/dev/null && T='timeout 20'; { J=$($T journalctl -p err --since=-1h "
    "--no-pager -q -o short-iso -n 20 2>/dev/null); if [ -n \"$J\" ]; then printf '%s\\n' "
    "\"$J\"; else $T dmesg 2>/dev/null | tail -n 20; fi; } | cut -c1-300";

/// The status probe's findings, then the sample's (none when the sample
/// failed) whose message no earlier finding has, sorted critical, warning,
/// info; equal severities keep their order.
std::vector<Finding> merge_diag_findings(
    std::vector<Finding> status_findings,
    const std::optional<std::vector<Finding>>& sample_findings);

/// True when no finding is a warning or critical.
bool diag_healthy(std::span<const Finding> findings);

/// The lines of a log text, trimmed, blanks skipped, folded into one text per
/// group of lines that agree but for digits (and the host field of journal
/// lines): the first line, with "  [×{count}, last {time}]" when repeated.
std::vector<std::string> dedupe_log_lines(std::string_view text);

}  // namespace vorn
