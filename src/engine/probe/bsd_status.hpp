#pragma once
// The status script for FreeBSD, macOS, OpenBSD, NetBSD and DragonFly hosts and
// its parser.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ipc/probe_records.hpp"
#include "engine/probe/linux_status.hpp"

namespace vorn {

/// One script for both branches; the host picks its branch from `uname -s`.
extern const std::string_view kBsdStatusScript;

/// The snapshot the sections describe; `kind` "darwin" reads the macOS
/// sections, every other kind the FreeBSD ones. Never fails.
Status parse_bsd_status(const Sections& sections, std::string_view kind);

/// netstat -ibn: the link-level rows, byte columns counted from the row's end.
IfaceBytes parse_netstat_bytes(std::string_view text);
/// The percentage before `key` in a macOS "CPU usage:" line.
std::optional<double> cpu_usage_percent(std::string_view text, std::string_view key);
/// The amount after `key` in vm.swapusage ("total = 2048.00M"), in MiB.
std::uint64_t swap_amount_mb(std::string_view text, std::string_view key);

}  // namespace vorn
