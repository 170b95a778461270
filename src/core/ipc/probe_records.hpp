#pragma once
// The report on one host that the status and diag probes build, with its
// sub-records and the findings derived from it. Floats that could not be
// measured may be NaN; they are written as null.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/wire_enums.hpp"

namespace vorn {

struct OsInfo {
  std::string kind{};                 // kernel name: Linux, FreeBSD, Darwin
  std::optional<std::string> name{};  // distribution's display name
  std::string kernel{};
  std::string arch{};
  std::string hostname{};
  std::uint64_t uptime_secs = 0;

  bool operator==(const OsInfo&) const = default;
};

/// Percentages of processor time.
struct Cpu {
  std::uint32_t cores = 0;
  double usage_pct = 0;
  double user_pct = 0;
  double system_pct = 0;
  std::optional<double> iowait_pct{};
  std::optional<double> steal_pct{};
  double idle_pct = 0;
  bool operator==(const Cpu&) const = default;
};

/// Sizes in MiB.
struct Mem {
  std::uint64_t total_mb = 0;
  std::uint64_t used_mb = 0;
  std::uint64_t available_mb = 0;
  double used_pct = 0;
  std::uint64_t swap_total_mb = 0;
  std::uint64_t swap_used_mb = 0;
  bool operator==(const Mem&) const = default;
};

/// One mounted file system; sizes in GiB.
struct Disk {
  std::string mount{};
  std::string fs{};
  double size_gb = 0;
  double used_gb = 0;
  double avail_gb = 0;
  double used_pct = 0;
  std::optional<double> inodes_used_pct{};
  bool operator==(const Disk&) const = default;
};

/// One whole disk's throughput.
struct DiskIo {
  std::string device{};
  double read_kbs = 0;
  double write_kbs = 0;
  double util_pct = 0;
  bool operator==(const DiskIo&) const = default;
};

/// One network interface.
struct Net {
  std::string iface{};
  double rx_kbs = 0;
  double tx_kbs = 0;
  double rx_total_mb = 0;
  double tx_total_mb = 0;
  bool operator==(const Net&) const = default;
};

struct Proc {
  std::uint32_t pid = 0;
  std::string user{};
  double cpu_pct = 0;
  double mem_pct = 0;
  double rss_mb = 0;
  std::uint64_t elapsed_secs = 0;
  std::string stat{};
  std::string command{};
  bool operator==(const Proc&) const = default;
};

/// One listening socket.
struct Port {
  std::string addr{};
  std::uint16_t port = 0;
  std::optional<std::string> process{};

  bool operator==(const Port&) const = default;
};

struct Container {
  std::string name{};
  std::string status{};
  std::string image{};

  bool operator==(const Container&) const = default;
};

/// A problem found on a host, with advice.
struct Finding {
  Severity severity = Severity::kInfo;
  std::string message{};
  std::optional<std::string> suggestion{};

  bool operator==(const Finding&) const = default;
};

/// 1-, 5- and 15-minute load averages.
using LoadAvg = std::array<double, 3>;

struct Status {
  std::string host{};
  OsInfo os{};
  std::optional<Cpu> cpu{};
  std::optional<LoadAvg> load{};
  std::optional<Mem> mem{};
  std::vector<Disk> disks{};
  std::vector<DiskIo> disk_io{};
  std::vector<Net> net{};
  std::vector<Proc> top_cpu{};
  std::vector<Proc> top_mem{};
  std::map<std::string, std::uint64_t> proc_states{};  // state letter -> count
  std::vector<Port> ports{};
  std::vector<std::string> failed_units{};
  bool services_checked = false;  // an empty failed_units means "none failed"
  std::vector<Container> containers{};
  std::vector<std::string> pressure{};
  std::vector<std::string> oom_events{};
  std::optional<std::string> oom_window{};  // "24h" or "boot"
  std::vector<Finding> findings{};
  std::vector<std::string> notes{};
  std::string collected_at{};  // local RFC 3339 with milliseconds
  std::uint64_t duration_ms = 0;
  bool operator==(const Status&) const = default;
};

}  // namespace vorn
