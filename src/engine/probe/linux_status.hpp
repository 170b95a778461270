#pragma once
// The status script for Linux hosts and its parser.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/probe_records.hpp"
#include "engine/probe/probe_text.hpp"

namespace vorn {

/// Section name -> the lines between its marker and the next, each ended by LF.
using Sections = std::map<std::string, std::string, std::less<>>;

/// The script: two samples of CPU, network and disk counters one second apart,
/// single readings of the rest, one "@@name" marker per section, "@@end" last.
/// "__TOP1__" stands for the process rows kept plus the header.
extern const std::string_view kLinuxStatusScript;

/// The snapshot the sections describe; never fails (what does not read stays
/// empty, zero or absent). `host`, findings, notes and the stamps are the probe's.
Status parse_linux_status(const Sections& sections, std::string_view kind);

/// /proc/net/dev lines: name -> (received bytes, sent bytes).
IfaceBytes parse_net_dev_bytes(std::string_view text);
/// /proc/diskstats lines: device -> the counters of words 4 to 14 that read.
std::map<std::string, std::vector<std::uint64_t>, std::less<>> parse_diskstats(
    std::string_view text);

/// The section's text, empty when the map lacks it.
std::string_view section_text(const Sections& sections, std::string_view name);

}  // namespace vorn
