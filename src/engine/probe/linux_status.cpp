/*
 * Turns the named text sections of a Linux status run into a Status. parse_linux_status works out
 * the time between the two samples first, because the disk and network rates are both divided by
 * it; CPU shares need no time, as they compare counter growth with its own total. Values that
 * cannot be read stay at their defaults or become empty, so one bad section does not spoil the
 * others.
 */
#include "engine/probe/linux_status.hpp"

#include <algorithm>

namespace vorn {
namespace {

using DiskMap = std::map<std::string, std::vector<std::uint64_t>, std::less<>>;

void read_host_facts(const Sections& sec, Status& s) {
  const auto uname = probe_words(section_text(sec, "uname"));
  if (uname.size() > 1) s.os.hostname = std::string(uname[1]);
  if (uname.size() > 2) s.os.kernel = std::string(uname[2]);
  if (uname.size() > 3) s.os.arch = std::string(uname[3]);
  for (std::string_view line : probe_lines(section_text(sec, "osrel"))) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=". The quotes around the value are optional in os-release,
    // so they are stripped only where present.
    std::string_view v = line.substr(12);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    s.os.name = std::string(v);
    break;
  }
  const auto up = probe_words(section_text(sec, "uptime"));
  if (!up.empty()) {
    if (auto v = read_f64(up[0])) s.os.uptime_secs = f64_to_u64_saturating(*v);
  }
}

// Falls back to one second when a time is missing or the clock did not advance, so the result is
// above zero and can be used as a divisor.
double elapsed_between_samples(const Sections& sec) {
  const auto t1 = lenient_f64(section_text(sec, "t1"));
  const auto t2 = lenient_f64(section_text(sec, "t2"));
  if (t1 && t2 && *t1 < *t2) return *t2 - *t1;
  return 1.0;
}

// Takes the growth of the /proc/stat counters between samples, in the order user, nice, system,
// idle, iowait, irq, softirq, steal. Growth of 30, 0, 10, 50 and 10 totals 100 and gives 40%
// usage, since both idle and iowait count as not busy.
std::optional<Cpu> read_cpu(const Sections& sec) {
  const auto first_line = [&](std::string_view name) {
    const auto lines = probe_lines(section_text(sec, name));
    return lines.empty() ? std::string_view{} : lines[0];
  };
  const auto a = counter_line(first_line("stat1"));
  const auto b = counter_line(first_line("stat2"));
  if (a.size() <= 3 || b.size() <= 3) return std::nullopt;
  // Stops at eight counters because the guest times that follow are already contained in user and
  // nice, and would be counted twice. Counters the kernel does not print stay at 0 in d.
  const std::size_t n = std::min<std::size_t>(std::min(a.size(), b.size()), 8);
  double d[8] = {};
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = static_cast<double>(sat_sub(b[i], a[i]));
    total += d[i];
  }
  if (!(total > 0)) return std::nullopt;
  Cpu c;
  const auto lines = probe_lines(section_text(sec, "nproc"));
  c.cores = lines.empty() ? 1 : lenient_u32(lines[0]).value_or(1);
  c.usage_pct = r1((total - (d[3] + d[4])) * 100 / total);
  c.user_pct = r1((d[0] + d[1]) * 100 / total);
  c.system_pct = r1((d[2] + d[5] + d[6]) * 100 / total);
  c.iowait_pct = r1(d[4] * 100 / total);
  c.steal_pct = r1(d[7] * 100 / total);
  c.idle_pct = r1(d[3] * 100 / total);
  return c;
}

std::optional<LoadAvg> read_load(const Sections& sec) {
  const auto words = probe_words(section_text(sec, "loadavg"));
  std::vector<double> v;
  // Looks at the first three words only, as the fields after them in /proc/loadavg are not load
  // averages. One unreadable word among the three makes the whole result empty.
  for (std::size_t i = 0; i < words.size() && i < 3; ++i) {
    if (auto x = read_f64(words[i])) v.push_back(*x);
  }
  if (v.size() != 3) return std::nullopt;
  return LoadAvg{v[0], v[1], v[2]};
}

std::optional<Mem> read_mem(const Sections& sec) {
  std::map<std::string, std::uint64_t, std::less<>> kb;
  for (std::string_view line : probe_lines(section_text(sec, "meminfo"))) {
    const auto w = probe_words(line);
    if (w.size() < 2) continue;
    std::string_view key = w[0];
    while (!key.empty() && key.back() == ':') key.remove_suffix(1);
    if (auto v = read_u64(w[1])) kb[std::string(key)] = *v;
  }
  const auto get = [&](std::string_view k) -> std::optional<std::uint64_t> {
    const auto it = kb.find(k);
    if (it == kb.end()) return std::nullopt;
    return it->second;
  };
  const auto total = get("MemTotal");
  if (!total) return std::nullopt;
  std::uint64_t available = 0;
  if (auto a = get("MemAvailable")) {
    available = *a;
  } else {
    // Kernels without MemAvailable get an estimate from free memory plus buffers and page cache.
    available = get("MemFree").value_or(0) + get("Buffers").value_or(0) + get("Cached").value_or(0);
  }
  const std::uint64_t used = sat_sub(*total, available);
  Mem m;
  // The percentage is computed from the KiB values, before the divisions to MiB below drop the
  // fractions.
  m.used_pct = r1(static_cast<double>(used) * 100 / static_cast<double>(*total == 0 ? 1 : *total));
  const std::uint64_t swap_total = get("SwapTotal").value_or(0);
  const auto swap_free = get("SwapFree");
  // Without a SwapFree figure all swap counts as used.
  const std::uint64_t swap_used = swap_free ? sat_sub(swap_total, *swap_free) : swap_total;
  m.total_mb = *total / 1024;
  m.used_mb = used / 1024;
  m.available_mb = available / 1024;
  m.swap_total_mb = swap_total / 1024;
  m.swap_used_mb = swap_used / 1024;
  return m;
}

// Reports whole disks seen in both samples; one that appears only in the second has no earlier
// value to subtract and is left out.
std::vector<DiskIo> read_disk_io(const Sections& sec, double elapsed) {
  const DiskMap first = parse_diskstats(section_text(sec, "disk1"));
  const DiskMap second = parse_diskstats(section_text(sec, "disk2"));
  std::vector<DiskIo> out;
  for (const auto& [name, b] : second) {
    if (skip_disk_name(name) || is_partition_name(name)) continue;
    const auto it = first.find(name);
    if (it == first.end()) continue;
    const auto& a = it->second;
    if (a.size() < 10 || b.size() < 10) continue;
    // Indexes 2, 6 and 9 are sectors read, sectors written and milliseconds spent on I/O, counted
    // from the first number after the device name.
    const double rd = static_cast<double>(sat_sub(b[2], a[2]));
    const double wr = static_cast<double>(sat_sub(b[6], a[6]));
    const double busy = static_cast<double>(sat_sub(b[9], a[9]));
    DiskIo d;
    d.device = name;
    // The kernel counts 512-byte sectors whatever the disk's own sector size: 4096 sectors in 2
    // seconds are 1024 KB/s.
    d.read_kbs = r1(rd * 512 / 1024 / elapsed);
    d.write_kbs = r1(wr * 512 / 1024 / elapsed);
    // Busy milliseconds over elapsed milliseconds: 500 in 2 seconds is 25%. The cap is needed
    // because the counters and the times are not read at the same instant.
    d.util_pct = r1(std::min(busy / (1000 * elapsed) * 100, 100.0));
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const DiskIo& x, const DiskIo& y) {
    if (x.util_pct != y.util_pct) return x.util_pct > y.util_pct;
    return x.device < y.device;
  });
  return out;
}

// Returns the text between the first and second separator, or up to the end when there is no
// second. With a quote, (("sshd",pid=812 gives sshd; with a slash, 812/sshd gives sshd.
std::optional<std::string> split_second_piece(std::string_view word, char sep) {
  const auto a = word.find(sep);
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = word.find(sep, a + 1);
  return std::string(word.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
}

// Accepts rows of two tools, told apart by the first word: ss begins with "LISTEN", netstat with
// "tcp". Both have the local address as their fourth word, but the process is the sixth word in ss
// and the seventh in netstat. It stays empty when that word is missing.
std::vector<Port> read_ports(std::string_view text) {
  std::vector<Port> out;
  for (std::string_view line : probe_lines(text)) {
    const auto w = probe_words(line);
    if (w.empty()) continue;
    std::optional<std::string> process;
    if (w[0] == "LISTEN" && w.size() >= 5) {
      if (w.size() > 5) process = split_second_piece(w[5], '"');
    } else if (w[0].starts_with("tcp") && w.size() >= 6) {
      if (w.size() > 6) process = split_second_piece(w[6], '/');
    } else {
      continue;
    }
    const std::string_view local = w[3];
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto port = read_u16(local.substr(colon + 1));
    if (!port) continue;
    std::string_view addr = local.substr(0, colon);
    addr = addr.substr(0, addr.find('%'));
    while (!addr.empty() && addr.front() == '[') addr.remove_prefix(1);
    while (!addr.empty() && addr.back() == ']') addr.remove_suffix(1);
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Port& p) {
      return p.port == *port && p.addr == addr;
    });
    if (!seen) out.push_back(Port{std::string(addr), *port, std::move(process)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Port& a, const Port& b) {
    if (a.port != b.port) return a.port < b.port;
    return a.addr < b.addr;
  });
  return out;
}

}  // namespace

// The returned view points into the map's own string, so the sections must outlive it and stay
// unchanged while it is in use.
std::string_view section_text(const Sections& sections, std::string_view name) {
  const auto it = sections.find(name);
  return it == sections.end() ? std::string_view{} : std::string_view(it->second);
}

IfaceBytes parse_net_dev_bytes(std::string_view text) {
  IfaceBytes out;
  for (std::string_view line : probe_lines(text)) {
    // Splitting at the colon first matters because the first counter may follow it without a
    // space. The two header lines have no colon and drop out here.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::vector<std::uint64_t> nums;
    for (std::string_view w : probe_words(line.substr(colon + 1))) {
      if (auto v = read_u64(w)) nums.push_back(*v);
    }
    if (nums.size() < 9) continue;
    // Eight receive counters precede the transmit ones, so index 0 is bytes received and index 8
    // bytes sent.
    out[std::string(probe_trim(line.substr(0, colon)))] = {nums[0], nums[8]};
  }
  return out;
}

std::map<std::string, std::vector<std::uint64_t>, std::less<>> parse_diskstats(
    std::string_view text) {
  DiskMap out;
  for (std::string_view line : probe_lines(text)) {
    const auto w = probe_words(line);
    // Rows need 14 words: major, minor, name and eleven counters. Later kernels append more, which
    // the loop below ignores.
    if (w.size() <= 13) continue;
    std::vector<std::uint64_t> counters;
    for (std::size_t i = 3; i < 14; ++i) {
      if (auto v = read_u64(w[i])) counters.push_back(*v);
    }
    out[std::string(w[2])] = std::move(counters);
  }
  return out;
}

Status parse_linux_status(const Sections& sec, std::string_view kind) {
  Status s;
  s.os.kind = std::string(kind);
  read_host_facts(sec, s);
  const double elapsed = elapsed_between_samples(sec);
  s.cpu = read_cpu(sec);
  s.load = read_load(sec);
  s.mem = read_mem(sec);
  s.disks = build_disk_table(section_text(sec, "df"), section_text(sec, "dfi"));
  s.disk_io = read_disk_io(sec, elapsed);
  // The newer sample is passed first, as in the BSD parser, but here with the measured time
  // between the two.
  s.net = finish_net_list(net_rates_linux(parse_net_dev_bytes(section_text(sec, "net2")),
                                          parse_net_dev_bytes(section_text(sec, "net1")),
                                          elapsed));
  s.top_cpu = read_process_rows(section_text(sec, "pscpu"));
  s.top_mem = read_process_rows(section_text(sec, "psmem"));
  s.proc_states = count_process_states(section_text(sec, "procs"));
  s.ports = read_ports(section_text(sec, "ports"));
  const std::string_view failed = section_text(sec, "failed");
  s.failed_units = dotted_tokens(failed);
  const auto failed_lines = probe_lines(failed);
  // A "SYSTEMD" line in the section sets this flag, which lets an empty list of failed units be
  // told apart from a host where they were not checked.
  s.services_checked = std::find(failed_lines.begin(), failed_lines.end(), "SYSTEMD") !=
                       failed_lines.end();
  s.containers = parse_container_lines(section_text(sec, "docker"));
  s.pressure = trimmed_lines(section_text(sec, "psi"));
  s.oom_events = trimmed_lines(section_text(sec, "oom"));
  const std::string_view src = probe_trim(section_text(sec, "oomsrc"));
  // Any other source text leaves the window unset.
  if (src == "dmesg") {
    s.oom_window = "boot";
  } else if (src == "journal") {
    s.oom_window = "24h";
  }
  return s;
}

}  // namespace vorn
