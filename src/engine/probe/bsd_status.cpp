/*
 * Turns the named text sections of one status run into a Status for macOS and the other BSD kinds.
 * parse_bsd_status derives a single mac flag from the kind, and that flag picks the section and
 * the reader for CPU, memory, ports and the OS name. The readers share nothing but the read-only
 * sections. A missing section reads as empty text, so absent input ends as an empty optional, an
 * empty list or a plain default instead of an error.
 */
#include "engine/probe/bsd_status.hpp"

#include <algorithm>
#include <map>

namespace vorn {
namespace {

constexpr std::uint64_t kMaxU64 = ~std::uint64_t{0};

// Gives the largest 64-bit value on overflow instead of wrapping to a small one. An absurd page
// count therefore stays huge until read_mem caps it at the physical size.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMaxU64 : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMaxU64 : r;
}

// Lines that do not parse are dropped rather than kept as zero, so later numbers move up one
// place. Code that indexes the result, as read_mem does, depends on the expected lines being
// there.
std::vector<std::uint64_t> numeric_lines(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (std::string_view line : probe_lines(text)) {
    if (auto v = read_u64(probe_trim(line))) out.push_back(*v);
  }
  return out;
}

std::optional<std::string> read_os_name(const Sections& sec, bool mac) {
  const auto lines = probe_lines(section_text(sec, "osrel"));
  if (mac) {
    const auto value_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
      for (std::string_view l : lines) {
        if (l.starts_with(prefix)) return probe_trim(l.substr(prefix.size()));
      }
      return std::nullopt;
    };
    // Either value may be absent: the name falls back to "macOS" and the version to nothing. The
    // trim on the result then removes the space left behind by an empty version.
    const std::string product(value_of("ProductName:").value_or("macOS"));
    const std::string version(value_of("ProductVersion:").value_or(""));
    return std::string(probe_trim(product + " " + version));
  }
  if (lines.empty()) return std::nullopt;
  return "FreeBSD " + std::string(probe_trim(lines[0]));
}

std::uint64_t read_uptime(const Sections& sec) {
  std::string_view bt = section_text(sec, "boottime");
  std::optional<std::uint64_t> boot;
  // The text looks like "{ sec = 1700000000, usec = 12 }". The first match is the seconds field,
  // and the 5 skips "sec =". The next cut stops before the same letters inside "usec =", and the
  // comma cut leaves " 1700000000" for the trim.
  if (const auto at = bt.find("sec ="); at != std::string_view::npos) {
    std::string_view rest = bt.substr(at + 5);
    rest = rest.substr(0, rest.find("sec ="));
    rest = rest.substr(0, rest.find(','));
    boot = read_u64(probe_trim(rest));
  }
  const auto now = lenient_u64(section_text(sec, "now"));
  // The strict comparison keeps the unsigned subtraction from wrapping when the host clock reads
  // earlier than the boot time. Zero therefore also stands for an unknown uptime.
  if (boot && now && *now > *boot) return *now - *boot;
  return 0;
}

std::uint32_t read_cores(const Sections& sec) {
  const auto lines = probe_lines(section_text(sec, "nproc"));
  return lines.empty() ? 1 : lenient_u32(lines[0]).value_or(1);
}

// Works on the growth of five tick counters between two samples: user, nice, system, interrupt and
// idle. Growth of 20, 0, 10, 0 and 70 makes a total of 100, hence 30% usage, 20% user, 10% system
// and 70% idle.
std::optional<Cpu> read_cpu_ticks(const Sections& sec) {
  const auto nums = [&](std::string_view name) {
    std::vector<std::uint64_t> out;
    for (std::string_view w : probe_words(section_text(sec, name))) {
      if (auto v = read_u64(w)) out.push_back(*v);
    }
    return out;
  };
  const auto a = nums("cp1");
  const auto b = nums("cp2");
  if (a.size() < 5 || b.size() < 5) return std::nullopt;
  double d[5];
  for (int i = 0; i < 5; ++i) d[i] = static_cast<double>(sat_sub(b[i], a[i]));
  const double user = d[0] + d[1];
  const double system = d[2] + d[3];
  const double idle = d[4];
  const double total = user + system + idle;
  // Two identical samples give a total of zero, which would be a division by zero below; the CPU
  // is then reported as unknown.
  if (!(total > 0)) return std::nullopt;
  Cpu c;
  c.cores = read_cores(sec);
  c.usage_pct = r1((total - idle) * 100 / total);
  c.user_pct = r1(user * 100 / total);
  c.system_pct = r1(system * 100 / total);
  c.idle_pct = r1(idle * 100 / total);
  return c;
}

// The line already holds percentages, so no difference between samples is taken. Only the user
// share is required: a missing sys counts as 0 and a missing idle is what the other two leave of
// 100. With 12.5% user, 7.5% sys and 80% idle the usage is 20.
std::optional<Cpu> read_cpu_top(const Sections& sec) {
  const std::string_view line = section_text(sec, "cputop");
  const auto user = cpu_usage_percent(line, "user");
  if (!user) return std::nullopt;
  const double sys = cpu_usage_percent(line, "sys").value_or(0);
  const double idle = cpu_usage_percent(line, "idle").value_or(100 - *user - sys);
  Cpu c;
  c.cores = read_cores(sec);
  c.usage_pct = r1(100 - idle);
  c.user_pct = *user;
  c.system_pct = sys;
  c.idle_pct = idle;
  return c;
}

std::optional<LoadAvg> read_load(const Sections& sec) {
  std::vector<double> v;
  for (std::string_view w : probe_words(section_text(sec, "loadavg"))) {
    // vm.loadavg prints its three numbers inside braces. Words that are not numbers are passed
    // over, and the scan stops at the third number.
    if (auto x = read_f64(w)) v.push_back(*x);
    if (v.size() == 3) return LoadAvg{v[0], v[1], v[2]};
  }
  return std::nullopt;
}

// Pages available on macOS, or none when vm_stat gave none of the four counters.
std::optional<std::uint64_t> mac_available_bytes(std::string_view vmstat) {
  const auto lines = probe_lines(vmstat);
  std::uint64_t page = 4096;
  if (!lines.empty()) {
    // The header line carries the page size, as in "(page size of 16384 bytes)"; 12 is the length
    // of the searched phrase. Without it the size stays at 4096.
    if (const auto at = lines[0].find("page size of"); at != std::string_view::npos) {
      std::string_view rest = lines[0].substr(at + 12);
      rest = rest.substr(0, rest.find("page size of"));
      const auto w = probe_words(rest);
      if (!w.empty()) page = read_u64(w[0]).value_or(4096);
    }
  }
  std::map<std::string, std::uint64_t, std::less<>> counters;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // vm_stat ends its counts with a period, so the value goes through the lenient reader and not
    // through read_u64.
    if (auto v = lenient_u64(lines[i].substr(colon + 1))) {
      counters[std::string(probe_trim(lines[i].substr(0, colon)))] = *v;
    }
  }
  // Zero pages is a valid answer, so a flag of its own, not the sum, tells whether a counter was
  // found. For example, 100 free and 200 inactive pages of 16384 bytes give 4915200 bytes.
  bool any = false;
  std::uint64_t pages = 0;
  for (std::string_view name :
       {"Pages free", "Pages inactive", "Pages speculative", "Pages purgeable"}) {
    if (auto it = counters.find(name); it != counters.end()) {
      pages = sat_add(pages, it->second);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return sat_mul(pages, page);
}

std::optional<Mem> read_mem(const Sections& sec, bool mac) {
  // The script prints the page size first and the physical memory in bytes second; the indexes
  // below depend on that order.
  const auto mem = numeric_lines(section_text(sec, "mem"));
  const std::uint64_t page = mem.empty() ? 4096 : mem[0];
  const std::uint64_t physical = mem.size() < 2 ? 0 : mem[1];
  if (physical == 0) return std::nullopt;
  Mem m;
  m.total_mb = physical / 1048576;
  // No available-memory counter read at all: the use is unknown, not 100%.
  if (mac) {
    const auto avail = mac_available_bytes(section_text(sec, "vmstat"));
    if (!avail) return std::nullopt;
    // Capping at the physical size before the division keeps available memory from exceeding the
    // total, even after a saturated product.
    m.available_mb = std::min(*avail, physical) / 1048576;
    m.swap_total_mb = swap_amount_mb(section_text(sec, "swap"), "total");
    m.swap_used_mb = swap_amount_mb(section_text(sec, "swap"), "used");
  } else {
    const auto counts = numeric_lines(section_text(sec, "bsdmem"));
    if (counts.empty()) return std::nullopt;
    std::uint64_t pages = 0;
    // Sums whichever of the free, inactive and laundry counts the host printed, so a kernel
    // lacking one of them still gets a figure.
    for (std::uint64_t c : counts) pages = sat_add(pages, c);
    m.available_mb = std::min(sat_mul(pages, page) / 1048576, m.total_mb);
    const auto w = probe_words(section_text(sec, "swapinfo"));
    // The last swapinfo row holds the device, its size and the used amount in KiB, hence the
    // division by 1024. A shorter row leaves the swap fields at their defaults.
    if (w.size() >= 3) {
      m.swap_total_mb = lenient_u64(w[1]).value_or(0) / 1024;
      m.swap_used_mb = lenient_u64(w[2]).value_or(0) / 1024;
    }
  }
  m.used_mb = sat_sub(m.total_mb, m.available_mb);
  // Less than 1 MiB of physical memory rounds to a total of 0, so the divisor is held at 1 or
  // more.
  m.used_pct = r1(static_cast<double>(m.used_mb) * 100 /
                  static_cast<double>(std::max<std::uint64_t>(m.total_mb, 1)));
  return m;
}

std::vector<Port> read_ports(std::string_view text, bool mac) {
  std::vector<Port> out;
  for (std::string_view line : probe_lines(text)) {
    const auto w = probe_words(line);
    std::string_view sock;
    std::string_view process;
    if (mac) {
      // The address is found as the word after "TCP" instead of by a fixed column. An empty row
      // ends here as well, so w[0] exists below.
      const auto it = std::find(w.begin(), w.end(), "TCP");
      if (it == w.end() || it + 1 == w.end()) continue;
      sock = *(it + 1);
      process = w[0];
    } else {
      if (w.size() < 6) continue;
      sock = w[5];
      process = w[1];
    }
    // IPv6 addresses contain colons themselves, so the port is what follows the last one:
    // "[::1]:3000" splits into "[::1]" and 3000, and on macOS the brackets are then stripped.
    const auto colon = sock.rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto port = read_u16(sock.substr(colon + 1));
    if (!port) continue;
    std::string_view addr = sock.substr(0, colon);
    if (mac) {
      while (!addr.empty() && addr.front() == '[') addr.remove_prefix(1);
      while (!addr.empty() && addr.back() == ']') addr.remove_suffix(1);
    }
    // Several processes or descriptors can share one listening socket. The first row for an
    // address and port wins, and its process name is the one kept.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Port& p) {
      return p.port == *port && p.addr == addr;
    });
    if (!seen) out.push_back(Port{std::string(addr), *port, std::string(process)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Port& a, const Port& b) { return a.port < b.port; });
  return out;
}

}  // namespace

// Locates the byte columns from the header but counts them from the right, because a link row may
// lack its address word. With 12 header words, Ibytes 8th and Obytes 11th, an 11-word row yields
// indexes 11 - 4 - 1 = 6 and 11 - 1 - 1 = 9.
IfaceBytes parse_netstat_bytes(std::string_view text) {
  IfaceBytes out;
  const auto lines = probe_lines(text);
  if (lines.empty()) return out;
  const auto header = probe_words(lines[0]);
  const auto ib = std::find(header.begin(), header.end(), "Ibytes");
  const auto ob = std::find(header.begin(), header.end(), "Obytes");
  if (ib == header.end() || ob == header.end()) return out;
  const std::size_t c = header.size();
  const std::size_t i = static_cast<std::size_t>(ib - header.begin()) + 1;
  const std::size_t o = static_cast<std::size_t>(ob - header.begin()) + 1;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    // An interface also has a row per address; only its link-level row is used.
    if (lines[k].find("<Link#") == std::string_view::npos) continue;
    const auto w = probe_words(lines[k]);
    const std::size_t n = w.size();
    // Both index expressions are unsigned and would wrap on a row this short.
    if (n <= c - i || n <= c - o) continue;
    // 1-based word n − c + i is index n − c + i − 1.
    const auto rx = read_u64(w[n - (c - i) - 1]);
    const auto tx = read_u64(w[n - (c - o) - 1]);
    if (!rx || !tx) continue;
    // netstat marks an interface that is down with an asterisk. Dropping it keeps the name the
    // same in both samples if the state changes between them.
    std::string_view name = w[0];
    while (!name.empty() && name.back() == '*') name.remove_suffix(1);
    out[std::string(name)] = {*rx, *tx};
  }
  return out;
}

// Walks the comma-separated pieces and lets the first one containing the key decide: its first
// word ending in "%" is the answer, and if there is none the search ends without looking further.
std::optional<double> cpu_usage_percent(std::string_view text, std::string_view key) {
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (piece.find(key) != std::string_view::npos) {
      for (std::string_view w : probe_words(piece)) {
        if (w.ends_with('%')) return lenient_f64(w);
      }
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    text.remove_prefix(comma + 1);
  }
}

// After the key come "=" and the amount, so the second word is read; it must end in a unit letter,
// because its last character is cut off before parsing. "1.50G" gives 1536, and a suffix other
// than G or K counts as MiB.
std::uint64_t swap_amount_mb(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos || key.empty()) return 0;
  std::string_view rest = text.substr(at + key.size());
  rest = rest.substr(0, rest.find(key));
  const auto w = probe_words(rest);
  if (w.size() < 2) return 0;
  const std::string_view word = w[1];
  double v = read_f64(word.substr(0, word.size() - 1)).value_or(0);
  const char unit = word.back();
  if (unit == 'G') {
    v *= 1024;
  } else if (unit == 'K') {
    v *= 0.0009765625;
  }
  return f64_to_u64_saturating(v);
}

Status parse_bsd_status(const Sections& sec, std::string_view kind) {
  const bool mac = kind == "darwin";
  Status s;
  s.os.kind = std::string(kind);
  // uname prints system, host name, release and machine in that order, whatever the order of its
  // option letters, which fixes the indexes below.
  const auto uname = probe_words(section_text(sec, "uname"));
  if (uname.size() > 1) s.os.hostname = std::string(uname[1]);
  if (uname.size() > 2) s.os.kernel = std::string(uname[2]);
  if (uname.size() > 3) s.os.arch = std::string(uname[3]);
  s.os.name = read_os_name(sec, mac);
  s.os.uptime_secs = read_uptime(sec);
  s.cpu = mac ? read_cpu_top(sec) : read_cpu_ticks(sec);
  s.load = read_load(sec);
  s.mem = read_mem(sec, mac);
  s.disks = build_disk_table(section_text(sec, "df"), std::nullopt);
  // The newer sample comes first. The script records no times around net1 and net2, so the gap is
  // taken as one second, the pause of sleep or of top between them.
  s.net = finish_net_list(net_rates_bsd(parse_netstat_bytes(section_text(sec, "net2")),
                                        parse_netstat_bytes(section_text(sec, "net1")), 1.0));
  s.top_cpu = read_process_rows(section_text(sec, "pscpu"));
  s.top_mem = read_process_rows(section_text(sec, "psmem"));
  s.proc_states = count_process_states(section_text(sec, "procs"));
  s.ports = read_ports(section_text(sec, mac ? "lsof" : "sockstat"), mac);
  s.containers = parse_container_lines(section_text(sec, "docker"));
  return s;
}

}  // namespace vorn
