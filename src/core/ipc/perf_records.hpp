#pragma once
// The result of `perf`: sampled metrics and their summaries.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/probe_records.hpp"

namespace vorn {

/// One metric over the samples.
struct Stat {
  double min = 0;
  double avg = 0;
  double p95 = 0;
  double max = 0;
  bool operator==(const Stat&) const = default;
};

/// One sample; a metric that was not measured stays absent (not zero).
struct Sample {
  double t = 0;  // seconds since sampling began
  std::optional<double> cpu_pct{};
  std::optional<double> iowait_pct{};
  std::optional<double> steal_pct{};
  std::optional<double> mem_used_pct{};
  std::optional<double> swap_used_mb{};
  std::optional<double> load1{};
  std::optional<double> net_rx_kbs{};
  std::optional<double> net_tx_kbs{};
  std::optional<double> disk_read_kbs{};
  std::optional<double> disk_write_kbs{};
  std::optional<double> disk_util_max_pct{};
  bool operator==(const Sample&) const = default;
};

struct PerfResult {
  std::string host{};
  std::string os{};
  double interval_secs = 0;
  std::uint64_t samples = 0;
  std::map<std::string, Stat> summary{};  // metric name -> stat, ascending byte order
  std::vector<Sample> series{};
  std::vector<Finding> findings{};
  std::optional<std::string> hint{};
  bool operator==(const PerfResult&) const = default;
};

}  // namespace vorn
