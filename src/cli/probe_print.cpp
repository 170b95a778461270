/*
 * Turns status, perf and diag answers into console text, and perf results into JSON as well.
 * Reports grow by appending one section after another to a string, and an optional section without
 * data adds nothing. The diag printer works on raw JSON: it decodes the status part into a typed
 * record and hands it to the status report writer, but picks the perf averages straight out of the
 * JSON. No state is kept between calls.
 */
#include "cli/probe_print.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cli/list_text.hpp"
#include "cli/number_text.hpp"
#include "core/ipc/record_codec.hpp"

namespace vorn {
namespace {

std::string whole(double d) { return fmt::format("{:.0f}", d); }

std::string proc_row(const Proc& p) {
  return fmt::format("  {:>7} {:<10} cpu {:>5}%  mem {:>5}% ({} MB)  {}\n", p.pid, p.user,
                     fixed_decimal(p.cpu_pct, 1), fixed_decimal(p.mem_pct, 1), whole(p.rss_mb),
                     p.command);
}

bool loopback(const std::string& addr) {
  return addr == "::1" || (addr.size() >= 4 && addr.starts_with("127."));
}

std::string port_items(const std::vector<Port>& ports) {
  struct Group {
    std::uint16_t port;
    std::string process;
    bool all_loopback = true;
  };
  std::vector<Group> groups;
  for (const Port& p : ports) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.port == p.port; });
    if (it == groups.end()) {
      groups.push_back({p.port, p.process.value_or(""), true});
      // push_back may reallocate the vector, so the iterator is taken afresh before it is used
      // below.
      it = groups.end() - 1;
    }
    // One address outside loopback is enough to drop the [lo] mark for the whole port, whatever
    // the order of the sockets.
    if (!loopback(p.addr)) it->all_loopback = false;
  }
  std::string out;
  for (const Group& g : groups) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}{}", g.port, g.process.empty() ? "" : "(" + g.process + ")",
                       g.all_loopback ? "[lo]" : "");
  }
  return out;
}

std::string container_row(const Container& c) {
  return fmt::format("  {} [{}] {}\n", c.name, c.status, c.image);
}

// Both tests are needed: "Exited (0)" fails the first, while "Up 2 hours (unhealthy)" passes it
// and is caught by the second. "Up 2 hours (healthy)" does not contain the word "unhealthy" and
// counts as good.
bool unhealthy(const Container& c) {
  return !c.status.starts_with("Up") || c.status.find("unhealthy") != std::string::npos;
}

}  // namespace

std::string format_status_report(const Status& s) {
  std::string out = fmt::format("{}  {} ({} {} {})  up {}\n", s.host, s.os.name.value_or(s.os.kind),
                                s.os.kind, s.os.kernel, s.os.arch,
                                format_duration_short(s.os.uptime_secs));
  if (s.cpu) {
    const Cpu& c = *s.cpu;
    std::string extra;
    // Steal is nested under iowait, so it appears only when both values are known.
    if (c.iowait_pct) {
      extra = " iowait " + plain_decimal(*c.iowait_pct);
      if (c.steal_pct) extra += " steal " + plain_decimal(*c.steal_pct);
    }
    out += fmt::format("cpu   {}% (user {} sys {}{}) cores={}", fixed_decimal(c.usage_pct, 1),
                       plain_decimal(c.user_pct), plain_decimal(c.system_pct), extra, c.cores);
    // Load shares the cpu line, which is why the line feed is added only after it.
    if (s.load) {
      out += fmt::format("  load {} {} {}", fixed_decimal((*s.load)[0], 2),
                         fixed_decimal((*s.load)[1], 2), fixed_decimal((*s.load)[2], 2));
    }
    out += '\n';
  }
  if (s.mem) {
    const Mem& m = *s.mem;
    out += fmt::format("mem   {}/{} MB used ({}%), available {} MB, swap {}/{} MB\n", m.used_mb,
                       m.total_mb, fixed_decimal(m.used_pct, 1), m.available_mb, m.swap_used_mb,
                       m.swap_total_mb);
  }
  for (const Disk& d : s.disks) {
    out += fmt::format("disk  {:<20} {:>5}% of {}G ({}G free){}\n", d.mount,
                       fixed_decimal(d.used_pct, 1), fixed_decimal(d.size_gb, 1),
                       fixed_decimal(d.avail_gb, 1),
                       d.inodes_used_pct ? " inodes " + whole(*d.inodes_used_pct) + "%" : "");
  }
  // At most five active devices are printed, in the order received. Idle ones are passed over
  // before the counter moves, so they do not use up a place.
  int busy = 0;
  for (const DiskIo& io : s.disk_io) {
    if (busy == 5) break;
    if (!(io.util_pct > 0 || io.read_kbs > 0 || io.write_kbs > 0)) continue;
    ++busy;
    out += fmt::format("io    {:<10} read {} KB/s  write {} KB/s  util {}%\n", io.device,
                       whole(io.read_kbs), whole(io.write_kbs), whole(io.util_pct));
  }
  for (const Net& n : s.net) {
    out += fmt::format("net   {:<10} rx {} KB/s  tx {} KB/s  (total rx {} MB tx {} MB)\n", n.iface,
                       fixed_decimal(n.rx_kbs, 1), fixed_decimal(n.tx_kbs, 1), whole(n.rx_total_mb),
                       whole(n.tx_total_mb));
  }
  if (!s.proc_states.empty()) {
    std::uint64_t total = 0;
    // The total covers every state in the map, sleeping ones included, so the three counts printed
    // beside it need not add up to it.
    for (const auto& [k, v] : s.proc_states) total += v;
    auto count = [&](const char* letter) {
      auto it = s.proc_states.find(letter);
      // A state that no process is in may have no entry, which reads as zero.
      return it == s.proc_states.end() ? 0 : it->second;
    };
    out += fmt::format("procs {} total, {} running, {} blocked(D), {} zombie\n", total, count("R"),
                       count("D"), count("Z"));
  }
  if (!s.top_cpu.empty()) {
    out += "top cpu:\n";
    for (const Proc& p : s.top_cpu) out += proc_row(p);
  }
  if (!s.top_mem.empty()) {
    out += "top mem:\n";
    for (const Proc& p : s.top_mem) out += proc_row(p);
  }
  if (!s.ports.empty()) out += "listen " + port_items(s.ports) + "\n";
  // "none" is printed only when the services were really checked; without a check the report stays
  // silent instead of claiming that nothing failed.
  if (!s.failed_units.empty()) {
    out += fmt::format("failed units: {}\n", fmt::join(s.failed_units, ", "));
  } else if (s.services_checked) {
    out += "failed units: none\n";
  }
  if (!s.containers.empty()) {
    // The header counts all bad containers, while the rows below stop at ten: with 14 bad ones it
    // says 14 and lists 10.
    const auto bad = std::count_if(s.containers.begin(), s.containers.end(), unhealthy);
    out += fmt::format("docker {} containers ({} not healthy/up)\n", s.containers.size(), bad);
    std::vector<std::string> shown;
    int listed = 0;
    for (const Container& c : s.containers) {
      if (!unhealthy(c) || listed == 10) continue;
      out += container_row(c);
      shown.push_back(c.name);
      ++listed;
    }
    // A small set is listed in full, bad containers first. With 3 containers of which one has
    // exited, its row comes first and the other two follow; with 12 and one exited, only that one
    // gets a row. The names in shown keep a row from being printed twice.
    if (s.containers.size() <= 8) {
      for (const Container& c : s.containers) {
        if (std::find(shown.begin(), shown.end(), c.name) != shown.end()) continue;
        out += container_row(c);
      }
    }
  }
  if (!s.oom_events.empty()) {
    // Any window other than "boot" reads as the last 24 hours.
    out += fmt::format("oom events ({}):\n", s.oom_window == "boot" ? "since boot" : "last 24h");
    for (const auto& e : s.oom_events) out += "  " + e + "\n";
  }
  if (!s.findings.empty()) out += "findings:\n" + format_findings(s.findings);
  for (const auto& n : s.notes) out += "[note] " + n + "\n";
  return out;
}

std::string format_perf(const PerfResult& p) {
  std::string out = fmt::format("{}  {} samples every {}s ({})\n", p.host, p.samples,
                                plain_decimal(p.interval_secs), p.os);
  out += fmt::format("{:<18} {:>9} {:>9} {:>9} {:>9}\n", "metric", "min", "avg", "p95", "max");
  for (const auto& [name, st] : p.summary) {
    // The column widths must stay the same as in the header row above, or the table no longer
    // lines up.
    out += fmt::format("{:<18} {:>9} {:>9} {:>9} {:>9}\n", name, plain_decimal(st.min),
                       plain_decimal(st.avg), plain_decimal(st.p95), plain_decimal(st.max));
  }
  if (!p.findings.empty()) out += "findings:\n" + format_findings(p.findings);
  if (p.hint) out += "[hint] " + *p.hint + "\n";
  return out;
}

json::Value perf_to_value(const PerfResult& p) {
  json::Value v = to_value(p);
  json::Object& o = v.as_object();
  // The record writer writes every field; the printed form leaves out the empty ones.
  json::Object out;
  for (auto& e : o) {
    if (e.key == "series" && p.series.empty()) continue;
    if (e.key == "findings" && p.findings.empty()) continue;
    if (e.key == "hint" && !p.hint) continue;
    // The values can be moved out because v is a local that is not read again; emptiness is judged
    // on p, not on the JSON.
    out.insert(e.key, std::move(e.value));
  }
  return json::Value(std::move(out));
}

// A JSON number may be held as a float, an unsigned or a signed integer, so an average written as
// 12 rather than 12.5 must be accepted too. An average of any other type counts as missing.
std::optional<double> summary_metric_avg(const json::Value& summary, std::string_view metric) {
  const json::Value* m = summary.find(metric);
  if (m == nullptr || !m->is_object()) return std::nullopt;
  const json::Value* avg = m->find("avg");
  if (avg == nullptr) return std::nullopt;
  if (avg->is_f64()) return avg->as_f64();
  if (avg->is_u64()) return static_cast<double>(avg->as_u64());
  if (avg->is_i64()) return static_cast<double>(avg->as_i64());
  return std::nullopt;
}

std::string format_diag(const json::Value& r) {
  const json::Value* host = r.find("host");
  const std::string host_text = host != nullptr && host->is_string() ? host->as_string() : "?";
  const json::Value* healthy = r.find("healthy");
  // Only a boolean true counts as healthy; a missing or mistyped key gives "ISSUES FOUND", so an
  // incomplete answer never passes for a good one.
  const bool ok = healthy != nullptr && healthy->is_bool() && healthy->as_bool();
  std::string out = fmt::format("{}: {}\n", host_text, ok ? "healthy (no warnings)" : "ISSUES FOUND");
  if (!r.is_object()) return out;
  if (const json::Value* f = r.find("findings")) {
    // Decoding works on a copy because r is const. A list that does not decode is left out, and
    // the rest of the report still prints.
    auto findings = list_from_value<Finding>(json::Value(*f));
    if (findings && !findings->empty()) out += "findings:\n" + format_findings(*findings);
  }
  if (const json::Value* st = r.find("status")) {
    auto status = from_value<Status>(json::Value(*st));
    if (status) {
      // The status part takes the host of the diag answer, so that both header lines name the same
      // host, even when that is "?".
      status->host = host_text;
      out += "\n" + format_status_report(*status);
    }
  }
  if (const json::Value* perf = r.find("perf_5s"); perf != nullptr && perf->is_object()) {
    // The daemon's answer holds the summary itself (metric to min/avg/p95/max); a
    // `summary` member inside is read as well.
    const json::Value* summary = perf->find("summary");
    const json::Value& sm = summary != nullptr && summary->is_object() ? *summary : *perf;
    auto show = [&](std::string_view metric) {
      auto avg = summary_metric_avg(sm, metric);
      // A metric without a usable average shows as "-", so the line keeps its three places.
      return avg ? plain_decimal(*avg) : std::string("-");
    };
    out += fmt::format("perf (5s avg): cpu {}%  iowait {}%  disk util {}%\n", show("cpu_pct"),
                       show("iowait_pct"), show("disk_util_max_pct"));
  }
  if (const json::Value* errs = r.find("recent_errors"); errs != nullptr && errs->is_array() &&
                                                          !errs->as_array().empty()) {
    out += "recent errors (1h):\n";
    for (const json::Value& e : errs->as_array()) {
      // An entry that is not a string still takes a line, with nothing after the indent.
      out += "  " + (e.is_string() ? e.as_string() : std::string()) + "\n";
    }
  }
  return out;
}

}  // namespace vorn
