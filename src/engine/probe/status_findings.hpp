#pragma once
// What looks wrong in a host snapshot, and the `only` filter of the status request.

#include <span>
#include <string>
#include <vector>

#include "core/ipc/probe_records.hpp"

namespace vorn {

/// The findings of a snapshot with thresholds and advice, most severe first
/// (equal severities keep the order the rules produced them in).
std::vector<Finding> status_findings(const Status& status);

/// Empties the sections (cpu, mem, disk, net, proc, ports, services, docker) that
/// `only` does not name and computes the findings anew; an empty list leaves the
/// record exactly as it is.
Status keep_only_sections(Status status, std::span<const std::string> only);

/// Stable sort, critical first, then warning, then info.
void sort_by_severity(std::vector<Finding>& findings);

}  // namespace vorn
