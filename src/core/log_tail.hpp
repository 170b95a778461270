#pragma once
// The last lines of a local text file (the daemon's log), read from the end.

#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace vorn {

/// The file's last `lines` lines joined by LF (no LF at the end; CRLF read as LF;
/// invalid UTF-8 replaced by U+FFFD). Reads backwards in 64 KiB blocks only as far as
/// needed; ends at the size seen when it started. 0 lines gives "" without opening the
/// file. Errors: IO with the system's text; "failed to fill whole buffer" when the file
/// shrank while it was read.
Result<std::string> read_file_tail(const std::string& path, std::uint64_t lines);

}  // namespace vorn
