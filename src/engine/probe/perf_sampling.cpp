/*
 * Plans how often to sample a host, writes the command that does it and turns its output into
 * samples, a summary and findings. The shell samplers print blocks of raw counters, and each
 * sample is the difference between two neighbouring blocks, so n samples need n + 1 readings. The
 * `top` sampler prints ready percentages, and there the first report is dropped instead. A metric
 * that did not read stays absent through the samples and the summary, and so raises no finding.
 * assemble_perf ties the parsing steps together, and no state is kept between calls.
 */
#include "engine/probe/perf_sampling.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/duration.hpp"
#include "engine/probe/probe_text.hpp"
#include "engine/probe/status_findings.hpp"

namespace vorn {
namespace {

double seconds_of(std::chrono::nanoseconds d) {
  return static_cast<double>(d.count()) / 1e9;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contained the placeholder
  // could not loop forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The blocks after each "@@sample" line; what came before the first is dropped.
std::vector<std::string_view> sample_blocks(std::string_view text) {
  // The line end is part of the marker, so a marker cut off before its LF by a stopped run does
  // not open a block.
  constexpr std::string_view kMarker = "@@sample\n";
  std::vector<std::string_view> out;
  std::size_t at = text.find(kMarker);
  while (at != std::string_view::npos) {
    const std::size_t from = at + kMarker.size();
    const std::size_t next = text.find(kMarker, from);
    // The last block has no marker after it and runs to the end of the text; it may be incomplete
    // if the run was cut short.
    out.push_back(text.substr(from, next == std::string_view::npos ? next : next - from));
    at = next;
  }
  return out;
}

// Words that do not read as numbers are left out, not stored as zero, so later values move
// forward. Callers that pick values by position therefore rely on the numbers being unbroken up to
// that position.
std::vector<std::uint64_t> u64_pieces(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (std::string_view w : probe_words(text)) {
    if (auto v = read_u64(w)) out.push_back(*v);
  }
  return out;
}

// One block's raw values. The counters are running totals that mean something only as a difference
// to another reading, while the load and the memory values stand on their own. Each disk holds
// sectors read, sectors written and milliseconds spent busy, in that order.
struct LinuxReading {
  std::optional<double> time;
  std::vector<std::uint64_t> cpu;
  std::optional<double> load1;
  std::map<std::string, std::uint64_t, std::less<>> mem;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::map<std::string, std::array<std::uint64_t, 3>, std::less<>> disks;
};

LinuxReading read_linux_block(std::string_view block) {
  LinuxReading r;
  const auto lines = probe_lines(block);
  if (lines.empty()) return r;
  // The clock is expected on the first line, so the loop below starts at the second.
  r.time = read_f64(probe_trim(lines[0]));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Blocks are cut only at sample markers, so another marker line, such as one that closes the
    // output, has to end the reading here.
    if (line.size() >= 2 && line.starts_with("@@")) break;
    if (line.starts_with("cpu ")) {
      r.cpu = u64_pieces(line.substr(4));
    } else if (line.starts_with("load ")) {
      r.load1 = read_f64(probe_trim(line.substr(5)));
    } else if (line.starts_with("net ")) {
      const std::string_view rest = line.substr(4);
      // Splitting at the colon rather than at spaces also handles a name that is followed directly
      // by its first number, as in "eth0:123".
      const auto colon = rest.find(':');
      if (colon == std::string_view::npos) continue;
      // Loopback traffic never leaves the host and would inflate the network totals.
      if (probe_trim(rest.substr(0, colon)) == "lo") continue;
      const auto nums = u64_pieces(rest.substr(colon + 1));
      // In /proc/net/dev the received bytes come first and the sent bytes ninth, so at least nine
      // numbers are needed. The remaining interfaces are summed into one pair of totals.
      if (nums.size() > 8) {
        r.rx_bytes += nums[0];
        r.tx_bytes += nums[8];
      }
    } else if (line.starts_with("disk ")) {
      const auto p = probe_words(line.substr(5));
      // The indexes below follow /proc/diskstats: word 2 is the name, 5 and 9 are the sectors read
      // and written, and 12 is the busy time in milliseconds.
      if (p.size() < 14 || skip_disk_name(p[2])) continue;
      r.disks[std::string(p[2])] = {read_u64(p[5]).value_or(0), read_u64(p[9]).value_or(0),
                                    read_u64(p[12]).value_or(0)};
    } else {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto w = probe_words(line.substr(colon + 1));
      if (w.empty()) continue;
      // Only the first word after the colon is read, which leaves the unit behind: "MemTotal: 2048
      // kB" stores 2048.
      if (auto v = read_u64(w[0])) r.mem[std::string(line.substr(0, colon))] = *v;
    }
  }
  return r;
}

// These devices sit on top of other block devices, so the same bytes show up again in the disks
// below them. linux_sample leaves them out of the throughput sums for that reason.
bool is_stacked_device(std::string_view name) {
  return name.starts_with("md") || name.starts_with("dm-") || name.starts_with("drbd") ||
         name.starts_with("bcache");
}

// Seconds from the first reading; a clock that did not read counts planned intervals.
double offset_t(const std::optional<double>& first, const std::optional<double>& cur,
                std::size_t index, double interval) {
  // Reading 3 with an interval of 0.5 falls back to 1.5 s.
  if (first && cur) return *cur - *first;
  return static_cast<double>(index) * interval;
}

// Rates and shares come from `prev` and `cur`; `first` serves only as time zero for the offset.
Sample linux_sample(const LinuxReading& first, const LinuxReading& prev, const LinuxReading& cur,
                    std::size_t index, double interval) {
  Sample s;
  s.t = r1(offset_t(first.time, cur.time, index, interval));
  double dt = prev.time && cur.time ? *cur.time - *prev.time : interval;
  // The negated test also catches NaN, which a plain "less than" would let through. The floor
  // keeps the divisions below away from zero and from a clock that was set back.
  if (!(dt >= 0.001)) dt = 0.001;
  // The eight columns are user, nice, system, idle, iowait, irq, softirq and steal. Guest time
  // follows them in /proc/stat but is already part of user and nice, so adding it would count it
  // twice.
  if (prev.cpu.size() >= 8 && cur.cpu.size() >= 8) {
    double d[8];
    double total = 0;
    for (int k = 0; k < 8; ++k) {
      d[k] = static_cast<double>(sat_sub(cur.cpu[k], prev.cpu[k]));
      total += d[k];
    }
    // Deltas of 30, 0, 10, 50, 10, 0, 0, 0 total 100: idle and iowait are taken off, so cpu_pct is
    // 40 and iowait_pct is 10. Steal counts as used CPU as well as on its own. Without any ticks
    // between the readings the three metrics stay absent.
    if (total > 0) {
      s.cpu_pct = r1((total - d[3] - d[4]) * 100 / total);
      s.iowait_pct = r1(d[4] * 100 / total);
      s.steal_pct = r1(d[7] * 100 / total);
    }
  }
  const auto mem = [&](std::string_view k) -> std::optional<std::uint64_t> {
    const auto it = cur.mem.find(k);
    if (it == cur.mem.end()) return std::nullopt;
    return it->second;
  };
  // MemAvailable counts cache the kernel can give back, so a host with a full page cache does not
  // look short of memory. If either value is absent, so is the metric. A total of zero is divided
  // as one.
  if (auto total = mem("MemTotal"), avail = mem("MemAvailable"); total && avail) {
    s.mem_used_pct = r1(static_cast<double>(sat_sub(*total, *avail)) * 100 /
                        static_cast<double>(*total == 0 ? 1 : *total));
  }
  if (auto total = mem("SwapTotal"), free = mem("SwapFree"); total && free) {
    // The kernel reports kB, so 2048 kB in use gives 2 MB.
    s.swap_used_mb = r1(static_cast<double>(sat_sub(*total, *free)) / 1024);
  }
  s.load1 = cur.load1;
  // 204800 bytes received over 2 s give 100 KB/s.
  s.net_rx_kbs = r1(static_cast<double>(sat_sub(cur.rx_bytes, prev.rx_bytes)) / 1024 / dt);
  s.net_tx_kbs = r1(static_cast<double>(sat_sub(cur.tx_bytes, prev.tx_bytes)) / 1024 / dt);
  double read = 0;
  double write = 0;
  double busy = 0;
  for (const auto& [name, c] : cur.disks) {
    // A partition's traffic is already in the counters of its disk.
    if (is_partition_name(name)) continue;
    const auto it = prev.disks.find(name);
    // A disk that appeared after the previous reading has nothing to be compared with and joins in
    // from the next sample on.
    if (it == prev.disks.end()) continue;
    const auto& p = it->second;
    if (!is_stacked_device(name)) {
      // Diskstats sectors are 512 bytes whatever the disk's own sector size: 2048 sectors in 1 s
      // are 1024 KB/s.
      read += static_cast<double>(sat_sub(c[0], p[0])) * 512 / 1024 / dt;
      write += static_cast<double>(sat_sub(c[1], p[1])) * 512 / 1024 / dt;
    }
    // 250 ms busy within 0.5 s is 50%. The cap absorbs small mismatches between the clock and the
    // counter. Stacked devices do take part here, because the busiest device is wanted and not a
    // sum.
    const double u = std::min(static_cast<double>(sat_sub(c[2], p[2])) / (dt * 1000) * 100, 100.0);
    busy = std::max(busy, u);
  }
  s.disk_read_kbs = r1(read);
  s.disk_write_kbs = r1(write);
  s.disk_util_max_pct = r1(busy);
  return s;
}

// The CPU counters need a second reading for a share, whereas memory use is already a finished
// percentage here.
struct FreeBsdReading {
  std::optional<double> time;
  std::vector<std::uint64_t> cp;
  std::optional<double> load1;
  std::optional<double> mem_used_pct;
};

FreeBsdReading read_freebsd_block(std::string_view block) {
  FreeBsdReading r;
  const auto lines = probe_lines(block);
  if (lines.empty()) return r;
  r.time = read_f64(probe_trim(lines[0]));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() < 3) continue;
    if (line.starts_with("cp ")) {
      r.cp = u64_pieces(line.substr(3));
    } else if (line.starts_with("load ")) {
      r.load1 = read_f64(probe_trim(line.substr(5)));
    } else if (line.starts_with("mem ")) {
      std::vector<double> v;
      for (std::string_view w : probe_words(line.substr(4))) {
        if (auto x = read_f64(w)) v.push_back(*x);
      }
      // The last two numbers are amounts in units of the first, and the second is the total: with
      // 4096, 4096000, 100 and 150, the unused part is 250 × 4096 = 1024000, or 25%, so 75% is
      // used. A total of zero must not reach the division.
      if (v.size() == 4 && v[1] > 0) {
        r.mem_used_pct = r1(100 - (v[2] + v[3]) * v[0] * 100 / v[1]);
      } else {
        // A memory line that does not read clears the value of an earlier one in the same block.
        r.mem_used_pct.reset();
      }
    }
  }
  return r;
}

// Pairs by index with kMetricNames, so a metric must be added to or removed from both tables at
// the same position. summarize_samples walks them together, using the size of this one.
std::optional<double> Sample::*const kMetricFields[] = {
    &Sample::cpu_pct,        &Sample::iowait_pct,     &Sample::steal_pct,
    &Sample::mem_used_pct,   &Sample::swap_used_mb,   &Sample::load1,
    &Sample::net_rx_kbs,     &Sample::net_tx_kbs,     &Sample::disk_read_kbs,
    &Sample::disk_write_kbs, &Sample::disk_util_max_pct,
};
// These names become the summary's keys, and perf_findings looks some of them up by literal text.
// A name changed here alone would silence its finding.
constexpr const char* kMetricNames[] = {
    "cpu_pct",    "iowait_pct", "steal_pct",     "mem_used_pct",   "swap_used_mb",     "load1",
    "net_rx_kbs", "net_tx_kbs", "disk_read_kbs", "disk_write_kbs", "disk_util_max_pct",
};

}  // namespace

// The default format switches to an exponent for very large or small values, and only those go
// through the fixed form: 1e20 prints six zeros after the point, which are stripped together with
// the point.
std::string shortest_decimal(double x) {
  std::string s = fmt::format("{}", x);
  if (s.find_first_of("eE") == std::string::npos) return s;
  s = fmt::format("{:f}", x);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    // The zeros stop at the point, which is then dropped, so digits before it are never stripped.
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::chrono::nanoseconds span_of(std::uint64_t secs, std::uint32_t nanos) {
  // This is one second less than the largest whole count that fits, which leaves room to add
  // `nanos` of less than a second without overflow.
  constexpr std::uint64_t kMaxSecs = 9'223'372'035;  // whole seconds that fit in int64 ns
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * 1'000'000'000 + nanos);
}

SamplePlan plan_samples(std::chrono::nanoseconds duration, std::chrono::nanoseconds interval) {
  // Intervals below half a second are raised to it, and the duration is raised to at least one
  // interval, so the ratio starts at 1 or more.
  const double j = std::max(seconds_of(interval), 0.5);
  const double d = std::max(seconds_of(duration), j);
  double r = d / j;
  SamplePlan plan;
  plan.interval = j;
  if (r > static_cast<double>(kMaxSamples)) {
    // The stretched interval is rounded up to a tenth, since rounding down could ask for more than
    // the maximum. 1000 s at 1 s would take 1000 samples; 1000 / 600 = 1.67 becomes 1.7 s, and
    // 1000 / 1.7 rounds to 588 samples.
    plan.interval = std::ceil(d / static_cast<double>(kMaxSamples) * 10) / 10;
    r = d / plan.interval;
  }
  // A duration that is no multiple of the interval goes to the nearest count: 10 s at 3 s gives 3
  // samples.
  plan.n = std::clamp<std::uint64_t>(f64_to_u64_saturating(std::round(r)), 1, kMaxSamples);
  // The small margin keeps floating-point noise from being reported as a stretched interval.
  if (plan.interval > j + 0.000000001) {
    plan.hint = fmt::format("sampled every {}s to keep {} samples over the full duration",
                            shortest_decimal(plan.interval), kMaxSamples);
  }
  return plan;
}

std::optional<Sampler> sampler_for(std::string_view os) {
  if (os == "linux") return Sampler::kLinux;
  if (os == "darwin") return Sampler::kTop;
  if (os == "freebsd" || os == "dragonfly") return Sampler::kFreeBsd;
  return std::nullopt;
}

double slept_interval(Sampler sampler, double interval) {
  return sampler == Sampler::kLinux ? interval : std::ceil(interval);
}

std::chrono::nanoseconds sampler_limit(Sampler sampler, const SamplePlan& plan) {
  // 588 samples at 1.7 s on FreeBSD really sleep 2 s each, so the limit is 588 × 2 + 60 = 1236 s.
  // Using the planned interval would stop such a run early. The extra minute covers the time the
  // readings themselves take.
  const double secs = static_cast<double>(plan.n) * slept_interval(sampler, plan.interval) + 60;
  return duration_from_ms(f64_to_u64_saturating(std::ceil(secs * 1000)));
}

std::string sampler_command(Sampler sampler, const SamplePlan& plan) {
  const std::string whole = shortest_decimal(std::ceil(plan.interval));
  if (sampler == Sampler::kTop) {
    // One report more than planned is requested because parse_top_samples discards the first. No
    // process rows are needed, hence -n 0.
    return fmt::format("top -l {} -s {} -n 0 2>/dev/null", plan.n + 1, whole);
  }
  std::string text(sampler == Sampler::kLinux ? kLinuxPerfScript : kFreeBsdPerfScript);
  replace_all(text, "__N__", std::to_string(plan.n));
  // The Linux script gets the fractional interval, the FreeBSD script the rounded one; this has to
  // agree with slept_interval, from which the limit is worked out.
  replace_all(text, "__I__", sampler == Sampler::kLinux ? shortest_decimal(plan.interval) : whole);
  return text;
}

std::vector<Sample> parse_linux_samples(std::string_view text, double interval) {
  std::vector<LinuxReading> readings;
  for (std::string_view block : sample_blocks(text)) readings.push_back(read_linux_block(block));
  std::vector<Sample> out;
  // The first reading is only a baseline, so fewer than two readings yield no sample.
  for (std::size_t i = 1; i < readings.size(); ++i) {
    out.push_back(linux_sample(readings[0], readings[i - 1], readings[i], i, interval));
  }
  return out;
}

std::vector<Sample> parse_freebsd_samples(std::string_view text, double interval) {
  std::vector<FreeBsdReading> readings;
  for (std::string_view block : sample_blocks(text)) readings.push_back(read_freebsd_block(block));
  std::vector<Sample> out;
  for (std::size_t i = 1; i < readings.size(); ++i) {
    const FreeBsdReading& prev = readings[i - 1];
    const FreeBsdReading& cur = readings[i];
    Sample s;
    s.t = offset_t(readings[0].time, cur.time, i, interval);
    // The five counters end with idle, so deltas of 20, 0, 10, 0 and 70 give 30% used. A reading
    // with fewer counters costs the CPU figure but keeps the load and memory of that sample.
    if (prev.cp.size() >= 5 && cur.cp.size() >= 5) {
      double d[5];
      double total = 0;
      for (int k = 0; k < 5; ++k) {
        d[k] = static_cast<double>(sat_sub(cur.cp[k], prev.cp[k]));
        total += d[k];
      }
      if (total > 0) s.cpu_pct = r1((total - d[4]) * 100 / total);
    }
    s.load1 = cur.load1;
    s.mem_used_pct = cur.mem_used_pct;
    out.push_back(s);
  }
  return out;
}

// A "Processes:" line starts a report, and the lines after it fill that report until the next such
// line or the end of the text. Lines before the first one are skipped.
std::vector<Sample> parse_top_samples(std::string_view text, std::uint64_t step) {
  std::vector<Sample> reports;
  std::optional<Sample> open;
  std::uint64_t opened = 0;
  for (std::string_view line : probe_lines(text)) {
    if (line.size() >= 10 && line.starts_with("Processes:")) {
      if (open) reports.push_back(*open);
      open = Sample{};
      // Times are counted from the step, as no clock is read from the output. With a step of 2 the
      // reports get 0, 2 and 4, and the first kept sample is at 2.
      open->t = static_cast<double>(step) * static_cast<double>(opened++);
    } else if (!open) {
      continue;
    } else if (line.size() >= 9 && line.starts_with("Load Avg:")) {
      std::string_view rest = line.substr(9);
      // Only the one-minute load, up to the first comma, is taken; without a comma the whole rest
      // is tried.
      open->load1 = read_f64(probe_trim(rest.substr(0, rest.find(','))));
    } else if (line.size() >= 10 && line.starts_with("CPU usage:")) {
      open->cpu_pct.reset();
      std::string_view rest = line;
      for (;;) {
        const auto comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        // Usage is worked out from the idle share, so the order of the pieces does not matter:
        // "84% idle" gives 16.
        if (piece.find("idle") != std::string_view::npos) {
          for (std::string_view w : probe_words(piece)) {
            if (!w.ends_with('%')) continue;
            if (auto idle = lenient_f64(w)) open->cpu_pct = r1(100 - *idle);
            break;
          }
          break;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (open) reports.push_back(*open);
  // The first report of `top -l` has no earlier sample to measure CPU use against, so it is
  // dropped. When it is the sole report it is kept, so a run cut short still yields a result.
  if (reports.size() >= 2) reports.erase(reports.begin());
  return reports;
}

std::map<std::string, Stat> summarize_samples(const std::vector<Sample>& samples) {
  std::map<std::string, Stat> out;
  for (std::size_t m = 0; m < std::size(kMetricFields); ++m) {
    std::vector<double> v;
    for (const Sample& s : samples) {
      if (const auto& x = s.*kMetricFields[m]) v.push_back(*x);
    }
    // A metric that no sample carries gets no entry, so absent data is not mistaken for zero.
    if (v.empty()) continue;
    // NaN (a load the host printed as nan) sorts last, keeping the order strict.
    std::sort(v.begin(), v.end(), [](double a, double b) {
      // std::sort needs a strict weak ordering, which plain `<` breaks once NaN is among the
      // values.
      if (std::isnan(a)) return false;
      return std::isnan(b) || a < b;
    });
    double sum = 0;
    for (double x : v) sum += x;
    const std::size_t n = v.size();
    // Nearest rank picks a measured value and does not interpolate: of 20 values it takes the
    // 19th, of 10 the 10th, which is the maximum. The index is kept inside the sorted list.
    const auto k = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * 0.95));
    const std::size_t idx = k == 0 ? 0 : std::min(k, n) - 1;
    out[kMetricNames[m]] =
        Stat{r1(v[0]), r1(sum / static_cast<double>(n)), r1(v[idx]), r1(v[n - 1])};
  }
  return out;
}

std::vector<Finding> perf_findings(const std::map<std::string, Stat>& summary) {
  std::vector<Finding> out;
  // Returns null for a metric missing from the summary, and each rule below tests for that first.
  const auto find = [&](const char* name) -> const Stat* {
    const auto it = summary.find(name);
    return it == summary.end() ? nullptr : &it->second;
  };
  const auto add = [&](Severity sev, std::string msg) {
    out.push_back(Finding{sev, std::move(msg), std::nullopt});
  };
  if (const Stat* c = find("cpu_pct")) {
    // The two CPU rules exclude each other: an average of 85 or more already says it, so spikes
    // are reported only below that. An average of 40 with a p95 of 92 gives the warning.
    if (c->avg >= 85) {
      add(Severity::kCritical,
          fmt::format("CPU saturated: avg {}%, p95 {}%", fixed(c->avg, 0), fixed(c->p95, 0)));
    } else if (c->p95 >= 90) {
      add(Severity::kWarning,
          fmt::format("CPU spikes: p95 {}% (avg {}%)", fixed(c->p95, 0), fixed(c->avg, 0)));
    }
  }
  if (const Stat* w = find("iowait_pct"); w && w->avg >= 15) {
    add(Severity::kWarning, fmt::format("sustained IO wait: avg {}%", fixed(w->avg, 0)));
  }
  if (const Stat* st = find("steal_pct"); st && st->avg >= 5) {
    add(Severity::kWarning,
        fmt::format("CPU steal avg {}% (noisy neighbours / overcommitted host)", fixed(st->avg, 0)));
  }
  if (const Stat* m = find("mem_used_pct")) {
    if (m->max >= 95) {
      add(Severity::kCritical, fmt::format("memory nearly full (max {}%)", fixed(m->max, 0)));
    }
    // Independent of the rule above, so one summary can raise both. A minimum of 40 and a maximum
    // of 55 report a move of 15 points.
    if (m->max - m->min >= 10) {
      add(Severity::kInfo,
          fmt::format("memory usage moved {} points during sampling ({}% \u2192 {}%)",
                      fixed(m->max - m->min, 0), fixed(m->min, 0), fixed(m->max, 0)));
    }
  }
  if (const Stat* d = find("disk_util_max_pct"); d && d->avg >= 80) {
    add(Severity::kWarning,
        fmt::format("a disk is busy {}% of the time on average", fixed(d->avg, 0)));
  }
  // The rules above add findings metric by metric, so the order by severity is made here.
  sort_by_severity(out);
  return out;
}

Result<PerfResult> assemble_perf(std::string host, Sampler sampler, const SamplePlan& plan,
                                 std::string_view output, bool timed_out, bool series) {
  const double slept = slept_interval(sampler, plan.interval);
  std::vector<Sample> samples;
  switch (sampler) {
    case Sampler::kLinux:
      samples = parse_linux_samples(output, plan.interval);
      break;
    case Sampler::kFreeBsd:
      samples = parse_freebsd_samples(output, slept);
      break;
    case Sampler::kTop:
      // slept_interval has already rounded the value up for `top`, so the cast loses nothing.
      samples = parse_top_samples(output, static_cast<std::uint64_t>(slept));
      break;
  }
  // This also covers a run stopped before its second reading, which leaves the shell samplers
  // without a pair to compare.
  if (samples.empty()) return Error(ErrorCode::kRemote, "no samples collected");
  PerfResult r;
  r.host = std::move(host);
  r.os = sampler == Sampler::kLinux ? "linux" : sampler == Sampler::kTop ? "darwin" : "freebsd";
  r.interval_secs = plan.interval;
  r.samples = samples.size();
  r.summary = summarize_samples(samples);
  r.findings = perf_findings(r.summary);
  // The move empties the list, so it has to come after the count and the summary have been taken
  // from it.
  if (series) r.series = std::move(samples);
  r.hint = plan.hint;
  // Samples a sampler could not take before its limit are said, not silently lost.
  if (timed_out && r.samples < plan.n) {
    std::string cut = fmt::format(
        "the sampler was stopped by its time limit after {} of {} samples", r.samples, plan.n);
    // A hint about a stretched interval is kept and the cut is added after a semicolon, so neither
    // message hides the other.
    r.hint = r.hint ? fmt::format("{}; {}", *r.hint, cut) : cut;
  }
  return r;
}

}  // namespace vorn
