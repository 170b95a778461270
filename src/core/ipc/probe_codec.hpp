#pragma once
// The status record's readers and writers beyond the table forms of
// record_codec.hpp (to_value, from_value<Status>, list_to_value<Disk>, ...).

#include <optional>

#include "core/ipc/probe_records.hpp"
#include "core/ipc/record_codec.hpp"

namespace vorn {

/// The partial status of a diag report (os, cpu, load, mem, disks, top_cpu,
/// top_mem, failed_units): read like a Status, every missing field defaulted.
json::Result<Status> partial_status_from_value(json::Value&& value);

/// The load triple as an array of three floats, null when absent.
json::Value load_to_value(const std::optional<LoadAvg>& load);
/// Null gives absent; otherwise exactly three numbers.
json::Result<std::optional<LoadAvg>> load_from_value(json::Value&& value);

}  // namespace vorn
