#pragma once
// The texts of `status`, `perf` and `diag`.

#include <string>

#include "core/ipc/perf_records.hpp"
#include "core/ipc/probe_records.hpp"
#include "core/json/value.hpp"

namespace vorn {

/// One host's status report, line by line; every line ends with a line feed.
std::string format_status_report(const Status& s);

/// The perf table: header line, one row per metric, findings and hint.
std::string format_perf(const PerfResult& p);
/// The perf record as JSON: `series`, `findings` and `hint` only when present.
json::Value perf_to_value(const PerfResult& p);

/// The diag report from its answer value; missing or mistyped keys fall back.
std::string format_diag(const json::Value& result);

/// The `avg` of one metric of a perf summary held as JSON; none when missing.
std::optional<double> summary_metric_avg(const json::Value& summary, std::string_view metric);

}  // namespace vorn
