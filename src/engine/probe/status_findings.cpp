/*
 * Holds a Status record against fixed thresholds and lists what stands out, each finding with a
 * severity, a message and often a command to try. The rule groups append to one shared list in a
 * set order, and a stable sort then brings higher severities to the front without disturbing that
 * order among equals. When a record is cut down to chosen sections, the findings are worked out
 * again from what is left, so the data must be cleared before the rules run.
 */
#include "engine/probe/status_findings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/probe/probe_text.hpp"

namespace vorn {
namespace {

void add(std::vector<Finding>& out, Severity s, std::string message,
         std::optional<std::string> suggestion = std::nullopt) {
  out.push_back(Finding{s, std::move(message), std::move(suggestion)});
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

void disk_rules(const Status& s, std::vector<Finding>& out) {
  for (const Disk& d : s.disks) {
    // Thresholds look at the unrounded value: 94.6 is only a warning, though its message reads
    // 95%. The <mount> in the suggestions is literal text for the reader to replace.
    if (d.used_pct >= 95) {
      add(out, Severity::kCritical,
          fmt::format("filesystem {} is {}% full ({} GB free)", d.mount, fixed(d.used_pct, 0),
                      fixed(d.avail_gb, 1)),
          "find large dirs: du -xh <mount> --max-depth=2 2>/dev/null | sort -h | tail -20");
    } else if (d.used_pct >= 85) {
      add(out, Severity::kWarning,
          fmt::format("filesystem {} is {}% full", d.mount, fixed(d.used_pct, 0)),
          "check growth: du -xh <mount> --max-depth=2 | sort -h | tail");
    }
    // Separate from the space rules, so one file system can bring two findings. A missing inode
    // figure brings none.
    if (d.inodes_used_pct && *d.inodes_used_pct >= 90) {
      add(out, Severity::kWarning,
          fmt::format("filesystem {} uses {}% of inodes", d.mount, fixed(*d.inodes_used_pct, 0)),
          "look for dirs with many small files: find <mount> -xdev -type d -size +1M");
    }
  }
}

void mem_rules(const Mem& m, std::vector<Finding>& out) {
  // A total of 0 counts as fully available, which avoids dividing by zero and gives no finding.
  // 600 MB available of 8000 is 7.5%, a warning.
  const double avail_share = m.total_mb == 0 ? 100.0
                                             : static_cast<double>(m.available_mb) * 100 /
                                                   static_cast<double>(m.total_mb);
  if (avail_share < 5) {
    add(out, Severity::kCritical,
        fmt::format("memory nearly exhausted: {} MB available of {} MB", m.available_mb,
                    m.total_mb),
        "see top_mem processes; check for leaks or OOM kills");
  } else if (avail_share < 10) {
    add(out, Severity::kWarning, fmt::format("low available memory: {}%", fixed(avail_share, 1)));
  }
  // 2 × used > total without the doubling overflowing.
  if (m.swap_total_mb > 0 && m.swap_used_mb > m.swap_total_mb - m.swap_used_mb) {
    add(out, Severity::kWarning,
        fmt::format("swap usage high: {} of {} MB", m.swap_used_mb, m.swap_total_mb),
        "vmstat 1 5 (watch si/so for active swapping)");
  }
}

void cpu_rules(const Status& s, const Cpu& c, std::vector<Finding>& out) {
  if (s.load) {
    const double load1 = (*s.load)[0];
    // A core count of 0 is taken as 1 so that the division holds. A load of 9 on 4 cores gives
    // 2.25, which is critical; a load equal to the core count gives no finding.
    const double ratio = load1 / static_cast<double>(c.cores == 0 ? 1 : c.cores);
    if (ratio > 2) {
      add(out, Severity::kCritical,
          fmt::format("load average {} is {}x the core count ({})", fixed(load1, 2),
                      fixed(ratio, 1), c.cores),
          "ps -eo pid,stat,pcpu,comm --sort=-pcpu | head (D state = blocked on IO)");
    } else if (ratio > 1) {
      add(out, Severity::kWarning,
          fmt::format("load average {} exceeds core count ({})", fixed(load1, 2), c.cores));
    }
  }
  // Usage, I/O wait and steal are tested apart from the load and from each other, so one busy host
  // can bring several findings.
  if (c.usage_pct >= 90) {
    add(out, Severity::kWarning, fmt::format("CPU busy: {}% used", fixed(c.usage_pct, 0)),
        "see top_cpu processes");
  }
  if (c.iowait_pct && *c.iowait_pct >= 20) {
    add(out, Severity::kWarning, fmt::format("high IO wait: {}%", fixed(*c.iowait_pct, 0)),
        "iostat -x 1 3 / check disk_io util");
  }
  if (c.steal_pct && *c.steal_pct >= 10) {
    add(out, Severity::kWarning,
        fmt::format("CPU steal {}%: the hypervisor is overcommitted", fixed(*c.steal_pct, 0)));
  }
}

void container_rules(const Status& s, std::vector<Finding>& out) {
  std::vector<std::string> unhealthy;
  std::vector<std::string> restarting;
  for (const Container& c : s.containers) {
    // The two tests are independent, so a container can be in both lists. Each list becomes one
    // finding that names all its containers.
    if (c.status.find("unhealthy") != std::string::npos) unhealthy.push_back(c.name);
    if (c.status.starts_with("Restarting")) restarting.push_back(c.name);
  }
  if (!unhealthy.empty()) {
    add(out, Severity::kWarning, fmt::format("unhealthy container(s): {}", joined(unhealthy)),
        "docker inspect --format '{{json .State.Health}}' <name>; docker logs --tail 50 <name>");
  }
  if (!restarting.empty()) {
    add(out, Severity::kWarning,
        fmt::format("container(s) in a restart loop: {}", joined(restarting)),
        "docker logs --tail 50 <name>");
  }
}

void pressure_rules(const Status& s, std::vector<Finding>& out) {
  for (const std::string& entry : s.pressure) {
    const auto words = probe_words(entry);
    // The position of the word does not matter, and an entry without an avg10 word is skipped.
    // Finding one also proves that words[0], used in the message, exists.
    const auto it = std::find_if(words.begin(), words.end(),
                                 [](std::string_view w) { return w.starts_with("avg10="); });
    if (it == words.end()) continue;
    // 6 is the length of "avg10=", so "avg10=25.30" reads as 25.3.
    const auto v = read_f64(it->substr(6));
    if (!v || !(*v >= 20)) continue;
    add(out, Severity::kWarning,
        fmt::format("{} pressure (PSI some avg10) is {}%", words[0], fixed(*v, 1)));
  }
}

}  // namespace

void sort_by_severity(std::vector<Finding>& findings) {
  // Relies on the Severity enumerators growing with importance. Stability keeps findings of equal
  // severity in the order the rules added them.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return static_cast<int>(a.severity) > static_cast<int>(b.severity);
  });
}

std::vector<Finding> status_findings(const Status& s) {
  std::vector<Finding> out;
  disk_rules(s, out);
  if (s.mem) mem_rules(*s.mem, out);
  // The load rules need the core count, so a record without CPU data brings no load finding even
  // when the load is known.
  if (s.cpu) cpu_rules(s, *s.cpu, out);
  for (const DiskIo& d : s.disk_io) {
    if (d.util_pct >= 90) {
      add(out, Severity::kWarning, fmt::format("disk {} is {}% busy", d.device, fixed(d.util_pct, 0)),
          "iotop -o / pidstat -d 1 to find the IO-heavy process");
    }
  }
  if (!s.proc_states.empty()) {
    const auto count = [&](const char* k) {
      // find is used because the record is const and a state that is not listed must count as 0.
      // The key has to match whole: "Zs" would not count as "Z".
      const auto it = s.proc_states.find(k);
      return it == s.proc_states.end() ? std::uint64_t{0} : it->second;
    };
    if (const auto z = count("Z"); z >= 10) {
      add(out, Severity::kWarning, fmt::format("{} zombie processes", z),
          "ps -eo pid,ppid,stat,comm | awk '$3 ~ /Z/' (fix/restart the parent)");
    }
    if (const auto d = count("D"); d >= 5) {
      add(out, Severity::kWarning,
          fmt::format("{} processes in uninterruptible IO wait (D state)", d));
    }
  }
  if (!s.failed_units.empty()) {
    add(out, Severity::kWarning,
        fmt::format("{} failed systemd unit(s): {}", s.failed_units.size(), joined(s.failed_units)),
        "systemctl status <unit>; journalctl -u <unit> -n 50");
  }
  container_rules(s, out);
  if (!s.oom_events.empty()) {
    // Every value other than "boot", and no value at all, is worded as the last 24 hours, and the
    // suggested command follows the same choice.
    const bool boot = s.oom_window == "boot";
    add(out, Severity::kCritical,
        fmt::format("OOM killer fired {} ({} event(s))", boot ? "since boot" : "in the last 24h",
                    s.oom_events.size()),
        boot ? "dmesg -T | grep -i -E 'oom|killed process'"
             : "journalctl -k --since=-24h | grep -i oom");
  }
  pressure_rules(s, out);
  // An uptime of 0 brings no finding. The minutes are whole ones, so 599 seconds read as 9 minutes
  // and 59 as 0.
  if (s.os.uptime_secs >= 1 && s.os.uptime_secs < 600) {
    add(out, Severity::kInfo, fmt::format("host rebooted {} minutes ago", s.os.uptime_secs / 60),
        "last -x | head; journalctl -b -1 -n 50 (previous boot)");
  }
  sort_by_severity(out);
  return out;
}

// Works on its own copy of the record. An empty list means no filter and returns the record with
// its findings untouched; a name that matches no section keeps nothing.
Status keep_only_sections(Status s, std::span<const std::string> only) {
  if (only.empty()) return s;
  const auto listed = [&](std::string_view name) {
    return std::find(only.begin(), only.end(), name) != only.end();
  };
  // The load goes with the CPU section, as the disk I/O rates go with "disk" below.
  if (!listed("cpu")) {
    s.cpu.reset();
    s.load.reset();
  }
  if (!listed("mem")) s.mem.reset();
  if (!listed("disk")) {
    s.disks.clear();
    s.disk_io.clear();
  }
  if (!listed("net")) s.net.clear();
  if (!listed("proc")) {
    s.top_cpu.clear();
    s.top_mem.clear();
    s.proc_states.clear();
  }
  if (!listed("ports")) s.ports.clear();
  if (!listed("services")) {
    s.failed_units.clear();
    // Reset along with the list, so that an empty list does not pass for a check that found no
    // failed units.
    s.services_checked = false;
  }
  if (!listed("docker")) s.containers.clear();
  // The old findings may speak of sections just cleared. OOM events, pressure and uptime belong to
  // no section name here, so their findings remain whatever was asked for.
  s.findings = status_findings(s);
  return s;
}

}  // namespace vorn
