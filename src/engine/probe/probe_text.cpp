/*
 * Reads the text that probe scripts print and turns it into numbers, rows and rates. Text is cut
 * into lines and then words, which are views into the caller's buffer, so that buffer must outlive
 * them; the table readers copy what they keep into strings of their own. Strict number readers
 * want the whole word to be a number, and the lenient ones strip its edges first and then call
 * them. What cannot be read is skipped or takes a default, and no state is kept between calls.
 */
#include "engine/probe/probe_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

// The white-space character starting at `pos` and its length, or 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
  // Through unsigned char, since with a signed char the bytes from 0x80 up would be negative and
  // pass the ASCII test.
  const auto c = static_cast<unsigned char>(text[pos]);
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  std::size_t next = pos;
  const char32_t cp = utf8_next(text, next);
  // The result is a length in bytes: a no-break space, two bytes in UTF-8, gives 2.
  return is_unicode_white_space(cp) ? next - pos : 0;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

// Percent signs go before dots, so "12.%" becomes "12", while "12%." becomes "12%", which the
// strict readers refuse. The result is a view into the argument.
std::string_view lenient_core(std::string_view text) {
  std::string_view s = probe_trim(text);
  while (!s.empty() && s.back() == '%') s.remove_suffix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> probe_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a line feed the length is npos, and substr then takes all the rest.
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // A last line without a line feed ends the loop here; one with it leaves the text empty. So
    // "a\nb" and "a\nb\n" both give two lines.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> probe_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no word is open; otherwise this is the byte where the current word began.
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Both ends are found by walking forward, because a Unicode space may take several bytes and its
// last byte alone does not identify it. Text of white space only gives an empty view.
std::string_view probe_trim(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  text.remove_prefix(i);
  // Trailing: walk forward and remember where the last non-space character ended.
  std::size_t end = 0;
  i = 0;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n > 0) {
      i += n;
    } else {
      std::size_t next = i;
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        ++next;
      } else {
        utf8_next(text, next);
        // Keeps the loop moving by at least one byte even if the decoder does not advance.
        if (next <= i) next = i + 1;
      }
      i = next;
      end = i;
    }
  }
  return text.substr(0, end);
}

// Runs of white space inside the original text come back as one space, and a `from` past the last
// word gives an empty string.
std::string join_words(const std::vector<std::string_view>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// For example, 2.25 becomes 22.5, rounds to 23 and comes out as 2.3.
double r1(double x) { return std::round(x * 10.0) / 10.0; }

std::uint64_t f64_to_u64_saturating(double x) {
  if (!(x > 0)) return 0;  // negative and NaN
  // The constant is 2^64, the first double out of range. The largest integer itself, 2^64 - 1, has
  // no exact double, and converting a value out of range is undefined behaviour.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::optional<std::uint64_t> read_u64(std::string_view text) {
  return read_decimal_with_sign<std::uint64_t>(text);
}
std::optional<std::uint32_t> read_u32(std::string_view text) {
  return read_decimal_with_sign<std::uint32_t>(text);
}
std::optional<std::uint16_t> read_u16(std::string_view text) {
  return read_decimal_with_sign<std::uint16_t>(text);
}

std::optional<double> read_f64(std::string_view text) {
  // from_chars refuses a leading "+", takes "nan(...)" and stops early in "0x10";
  // the text must read whole, as a plain decimal. inf, nan and a number beyond a
  // double (a host's garbled column) read as no number: records carry finite values
  // only, since JSON has no other and a null would stand where a number belongs.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // With the plus gone, from_chars would accept the rest of "+-5", so a second sign is refused
    // here.
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // Tested before the error code: when nothing matches, end stays at the start, and for a number
  // out of range it still points past the whole number.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero, as strtod gives it; too large is refused.
    const bool neg = text.starts_with('-');
    // from_chars reports too large and too small with the same code, so the sign of the exponent
    // tells them apart: "1e-999" gives 0, "1e999" gives no value.
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
    if (tiny) return neg ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc{} || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> lenient_u32(std::string_view text) {
  return read_u32(lenient_core(text));
}
std::optional<std::uint64_t> lenient_u64(std::string_view text) {
  return read_u64(lenient_core(text));
}
std::optional<double> lenient_f64(std::string_view text) { return read_f64(lenient_core(text)); }

std::vector<std::uint64_t> counter_line(std::string_view line) {
  std::vector<std::uint64_t> out;
  const auto words = probe_words(line);
  // Word 0 is the label. An unreadable word is left out rather than counted as 0, so later values
  // move up: "cpu 10 x 30" gives 10 and 30.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (auto v = read_u64(words[i])) out.push_back(*v);
  }
  return out;
}

std::vector<std::string> dotted_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : probe_lines(text)) {
    const auto words = probe_words(line);
    // "nginx.service loaded failed" gives "nginx.service", while a line starting "0 loaded" is
    // passed over.
    if (!words.empty() && words[0].find('.') != std::string_view::npos) {
      out.emplace_back(words[0]);
    }
  }
  return out;
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : probe_lines(text)) {
    std::string_view t = probe_trim(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

namespace {

std::optional<Net> net_rate(const std::string& name, std::pair<std::uint64_t, std::uint64_t> later,
                            const std::pair<std::uint64_t, std::uint64_t>* earlier,
                            double interval) {
  Net n;
  n.iface = name;
  n.rx_total_mb = r1(static_cast<double>(later.first) / 1048576.0);
  n.tx_total_mb = r1(static_cast<double>(later.second) / 1048576.0);
  // Tests the rounded totals, so an interface with fewer than 52,429 bytes in each direction (0.05
  // MiB) is dropped whatever its rate.
  if (n.rx_total_mb == 0 && n.tx_total_mb == 0) return std::nullopt;
  if (earlier != nullptr) {
    // A counter that went backwards, as after a reset, gives 0 instead of a huge wrapped rate.
    // `interval` is a divisor and must be above 0; 2,097,152 more bytes over 2 s make 1024 KiB/s.
    n.rx_kbs = r1(static_cast<double>(sat_sub(later.first, earlier->first)) / 1024.0 / interval);
    n.tx_kbs = r1(static_cast<double>(sat_sub(later.second, earlier->second)) / 1024.0 / interval);
  }
  return n;
}

}  // namespace

std::vector<Net> net_rates_linux(const IfaceBytes& later, const IfaceBytes& earlier,
                                 double interval) {
  std::vector<Net> out;
  for (const auto& [name, bytes] : later) {
    if (name == "lo") continue;
    const auto it = earlier.find(name);
    // Without an earlier sample there is no rate to work out, so the interface waits for a later
    // pair.
    if (it == earlier.end()) continue;
    if (auto n = net_rate(name, bytes, &it->second, interval)) out.push_back(std::move(*n));
  }
  return out;
}

std::vector<Net> net_rates_bsd(const IfaceBytes& later, const IfaceBytes& earlier,
                               double interval) {
  std::vector<Net> out;
  for (const auto& [name, bytes] : later) {
    if (name.starts_with("lo")) continue;
    const auto it = earlier.find(name);
    // A null earlier sample keeps the interface with its totals and leaves the rate fields at
    // their defaults.
    if (auto n = net_rate(name, bytes, it == earlier.end() ? nullptr : &it->second, interval)) {
      out.push_back(std::move(*n));
    }
  }
  return out;
}

bool keep_interface(const Net& n) {
  // No prefix below is shorter than three characters, so such a name cannot match one.
  if (n.iface.size() < 3) return true;
  if (starts_with_any(n.iface, {"veth", "br-", "docker", "cali", "virbr", "flannel", "cni", "lxc",
                                "vnet", "tap"})) {
    // Both directions count together: 6 in and 5 out keep a docker0, 4 and 5 drop it.
    return n.rx_kbs + n.tx_kbs >= 10;
  }
  return true;
}

std::vector<Net> finish_net_list(std::vector<Net> list) {
  // Filtering comes before the cut to eight, so idle virtual interfaces take no place from the
  // others.
  std::erase_if(list, [](const Net& n) { return !keep_interface(n); });
  std::stable_sort(list.begin(), list.end(), [](const Net& a, const Net& b) {
    const double sa = a.rx_kbs + a.tx_kbs;
    const double sb = b.rx_kbs + b.tx_kbs;
    if (sa > sb) return true;
    if (sa < sb) return false;
    return a.iface < b.iface;  // equal, or not comparable (NaN)
  });
  if (list.size() > 8) list.resize(8);
  return list;
}

bool skip_disk_name(std::string_view name) {
  return starts_with_any(name, {"loop", "ram", "zram", "sr", "fd"});
}

// Letter-named disks need letters and then digits up to the end: "sda1" is a partition, "sda" is
// not. The nvme and mmcblk names already hold digits as whole disks, so there the digits must
// follow the last "p": "nvme0n1p2" is one, "nvme0n1" is not.
bool is_partition_name(std::string_view name) {
  const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::string_view prefix : {"sd", "vd", "xvd", "hd"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    std::size_t i = 0;
    while (i < rest.size() && is_lower(rest[i])) ++i;
    // At least one letter must stand between the prefix and the digits.
    if (i == 0) continue;
    const std::size_t digits_from = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    if (i > digits_from && i == rest.size()) return true;
  }
  if (name.starts_with("nvme") || name.starts_with("mmcblk")) {
    const std::size_t p = name.rfind('p');
    if (p == std::string_view::npos) return false;
    const std::string_view tail = name.substr(p + 1);
    return std::all_of(tail.begin(), tail.end(), is_digit);
  }
  return false;
}

std::vector<Disk> build_disk_table(std::string_view df, std::optional<std::string_view> inodes) {
  // Keyed by mount point, built with the same join_words call as d.mount below; the two must stay
  // alike or the lookup finds nothing.
  std::map<std::string, double, std::less<>> inode_use;
  if (inodes) {
    const auto lines = probe_lines(*inodes);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto w = probe_words(lines[i]);
      if (w.size() < 6) continue;
      // A column without a number, such as "-", makes no entry, and the disk then has no inode
      // figure.
      if (auto pct = lenient_f64(w[4])) inode_use[join_words(w, 5)] = *pct;
    }
  }
  std::vector<Disk> out;
  for (std::string_view line : probe_lines(df)) {
    const auto w = probe_words(line);
    // Five fixed columns come before the mount point, which may itself contain spaces. The header
    // is known by its first word, not by its position.
    if (w.size() < 6 || w[0] == "Filesystem") continue;
    const auto size = lenient_f64(w[1]);
    const auto used = lenient_f64(w[2]);
    const auto avail = lenient_f64(w[3]);
    // A file system of size 0 is left out along with rows whose figures do not read.
    if (!size || !used || !avail || !(*size > 0)) continue;
    Disk d;
    d.mount = join_words(w, 5);
    d.fs = std::string(w[0]);
    // KiB divided twice by 1024: 52,428,800 becomes 50.
    d.size_gb = r1(*size / 1024 / 1024);
    d.used_gb = r1(*used / 1024 / 1024);
    d.avail_gb = r1(*avail / 1024 / 1024);
    if (auto pct = lenient_f64(w[4])) {
      d.used_pct = *pct;
    } else {
      // Used space is set against used plus available, not against the size, which may include
      // reserved blocks: 30 used and 10 available of 50 give 75, not 60.
      const double sum = *used + *avail;
      d.used_pct = sum > 0 ? *used * 100 / sum : 0;
    }
    if (auto it = inode_use.find(d.mount); it != inode_use.end()) d.inodes_used_pct = it->second;
    out.push_back(std::move(d));
  }
  return out;
}

// "1-02:03:04" is one day (86,400) plus 7,200 + 180 + 4, so 93,784. A word that reads as a plain
// number is taken as seconds at once.
std::uint64_t elapsed_seconds(std::string_view word) {
  if (auto secs = read_u64(word)) return *secs;
  std::uint64_t days = 0;
  std::string_view clock = word;
  if (const auto dash = word.find('-'); dash != std::string_view::npos) {
    days = read_u64(word.substr(0, dash)).value_or(0);
    clock = word.substr(dash + 1);
  }
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto colon = clock.find(':');
    // A piece that does not read is left out, so the number of readable pieces decides which of
    // them are hours, minutes and seconds.
    if (auto v = read_u64(clock.substr(0, colon))) parts.push_back(*v);
    if (colon == std::string_view::npos) break;
    clock.remove_prefix(colon + 1);
  }
  // Stays 0 when no piece was readable or there are more than three; days still count.
  std::uint64_t clock_secs = 0;
  if (parts.size() == 1) {
    clock_secs = parts[0];
  } else if (parts.size() == 2) {
    clock_secs = parts[0] * 60 + parts[1];
  } else if (parts.size() == 3) {
    clock_secs = parts[0] * 3600 + parts[1] * 60 + parts[2];
  }
  return days * 86400 + clock_secs;
}

std::vector<Proc> read_process_rows(std::string_view ps) {
  std::vector<Proc> out;
  const auto lines = probe_lines(ps);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto w = probe_words(lines[i]);
    // Seven fixed columns and at least one word of command. A command with spaces is joined again
    // from word 7 on.
    if (w.size() < 8) continue;
    const auto pid = lenient_u32(w[0]);
    // The pid is the one column a row cannot do without; an unreadable share or memory size
    // becomes 0.
    if (!pid) continue;
    Proc p;
    p.pid = *pid;
    p.user = std::string(w[1]);
    p.cpu_pct = lenient_f64(w[2]).value_or(0);
    p.mem_pct = lenient_f64(w[3]).value_or(0);
    p.rss_mb = r1(lenient_f64(w[4]).value_or(0) / 1024);
    p.elapsed_secs = elapsed_seconds(w[5]);
    p.stat = std::string(w[6]);
    p.command = join_words(w, 7);
    out.push_back(std::move(p));
  }
  return out;
}

std::map<std::string, std::uint64_t> count_process_states(std::string_view text) {
  std::map<std::string, std::uint64_t> out;
  for (std::string_view line : probe_lines(text)) {
    const auto w = probe_words(line);
    // Exactly a count and a state: "3 Z" stores 3 under "Z", and a line with more words is
    // skipped.
    if (w.size() != 2) continue;
    if (auto n = lenient_u64(w[0])) out[std::string(w[1])] = *n;
  }
  return out;
}

std::vector<Container> parse_container_lines(std::string_view text) {
  std::vector<Container> out;
  for (std::string_view line : probe_lines(text)) {
    // Only the first two bars cut the line: "web|Up 2 hours|app:1" gives the name, the status and
    // the image. Fields may be empty, but a line with fewer than two bars is skipped.
    const auto a = line.find('|');
    if (a == std::string_view::npos) continue;
    const auto b = line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    out.push_back(Container{std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
                            std::string(line.substr(b + 1))});
  }
  return out;
}

// The inner braces take the number of places from the second argument: fixed(3.14159, 2) gives
// "3.14".
std::string fixed(double x, int decimals) { return fmt::format("{:.{}f}", x, decimals); }

}  // namespace vorn
