#pragma once
// Reading what probe scripts print: lines, words, strict and lenient number
// readers, and the pieces the status and perf parsers share (interface rates,
// disk-name filters, the file-system table, process rows, process states,
// container lines). All pure; unreadable input gives absent values, skipped
// lines or empty lists, never a failure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc/probe_records.hpp"

namespace vorn {

/// Lines cut at LF, one CR at the end of each removed; a final LF starts no line.
std::vector<std::string_view> probe_lines(std::string_view text);
/// The pieces between runs of Unicode white space.
std::vector<std::string_view> probe_words(std::string_view text);
/// Unicode white space removed at both ends.
std::string_view probe_trim(std::string_view text);
/// Words `from` (0-based) to the last, joined by single spaces.
std::string join_words(const std::vector<std::string_view>& words, std::size_t from);

/// round(x × 10) / 10, halves away from zero.
double r1(double x);
/// a − b, or 0 when b is larger.
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; }
/// A double as an unsigned integer with the fraction dropped: negative or NaN give 0,
/// values past the range its largest value.
std::uint64_t f64_to_u64_saturating(double x);

/// Unsigned decimal: one optional "+", then ASCII digits only, within range.
std::optional<std::uint64_t> read_u64(std::string_view text);
std::optional<std::uint32_t> read_u32(std::string_view text);
std::optional<std::uint16_t> read_u16(std::string_view text);
/// Decimal floating-point text (sign, digits with an optional point, exponent;
/// inf, infinity and nan in any case), all of it consumed. "0x10" and "nan(1)" do
/// not read.
std::optional<double> read_f64(std::string_view text);

/// The lenient readers: trimmed, trailing "%" then trailing "." removed, then read.
std::optional<std::uint32_t> lenient_u32(std::string_view text);
std::optional<std::uint64_t> lenient_u64(std::string_view text);
std::optional<double> lenient_f64(std::string_view text);

/// The words after the first that read as unsigned 64-bit decimals, in order.
std::vector<std::uint64_t> counter_line(std::string_view line);
/// The first word of each line when it contains ".", in line order.
std::vector<std::string> dotted_tokens(std::string_view text);
/// Every line trimmed, blank ones skipped.
std::vector<std::string> trimmed_lines(std::string_view text);

/// Interface name -> (received bytes, sent bytes) of one sample.
using IfaceBytes = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>>;
/// Linux: "lo" and interfaces absent from `earlier` skipped, rates over `interval`.
std::vector<Net> net_rates_linux(const IfaceBytes& later, const IfaceBytes& earlier,
                                 double interval);
/// FreeBSD and macOS: every "lo*" skipped; one absent from `earlier` gets zero rates.
std::vector<Net> net_rates_bsd(const IfaceBytes& later, const IfaceBytes& earlier,
                               double interval);
/// Idle virtual interfaces dropped, busiest first (ties by name), at most 8 kept.
std::vector<Net> finish_net_list(std::vector<Net> list);
/// False for a virtual interface (veth, br-, docker ...) below 10 KiB/s combined.
bool keep_interface(const Net& n);

/// True for loop*, ram*, zram*, sr*, fd* devices.
bool skip_disk_name(std::string_view name);
/// True when the name is a partition (sda1, nvme0n1p2), false for whole disks.
bool is_partition_name(std::string_view name);

/// df -P rows (KiB) into disks, with the use of inodes from a `df -P -i` text.
std::vector<Disk> build_disk_table(std::string_view df, std::optional<std::string_view> inodes);
/// ps rows (pid user pcpu pmem rss etime stat comm...) after the header.
std::vector<Proc> read_process_rows(std::string_view ps);
/// An elapsed time as seconds: 93784, "1-02:03:04", "05:07"; unreadable gives 0.
std::uint64_t elapsed_seconds(std::string_view word);
/// "count state" lines (uniq -c) into state -> count; a later line replaces.
std::map<std::string, std::uint64_t> count_process_states(std::string_view text);
/// "name|status|image" lines; the image keeps any further "|".
std::vector<Container> parse_container_lines(std::string_view text);

/// A number with `decimals` places, exact ties to the even neighbour.
std::string fixed(double x, int decimals);

}  // namespace vorn
