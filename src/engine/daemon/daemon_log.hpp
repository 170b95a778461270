#pragma once
// The daemon's own log, `run/daemon.log` in the data home: one line per message about
// the daemon's life and troubles, mirrored as the event `daemon`. One older
// generation, `daemon.log.1`, is kept.

#include <cstdint>
#include <string_view>

namespace vorn {

struct DataHome;

/// A log larger than this (bytes) is moved to `daemon.log.1` before the next line;
/// a log of exactly this size still takes the line.
inline constexpr std::uint64_t kDaemonLogRotateBytes = 5 * 1024 * 1024;

/// Appends "{local RFC 3339 time with ms} [{pid}] {message}\n" to the home's daemon log
/// (the message unchanged, line breaks and all) in one write, then writes the event
/// `daemon` {message}. Never fails: a missing `run` folder or a full disk lose the line
/// and keep the event. No lock: concurrent callers, also of other processes, each
/// open, append and close.
void daemon_log(const DataHome& home, std::string_view message);

}  // namespace vorn
