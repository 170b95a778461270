#pragma once
// The build's identity on the pipe: "0.3.2+{stamp}/{protocol}". The stamp is a
// 10-digit number taken when the executable is linked (a source generated into the
// executable alone, so a new stamp recompiles nothing); the program entry hands it
// over once, before anything reads it.

#include <string>
#include <string_view>

namespace vorn {

inline constexpr unsigned kPipeProtocol = 2;

/// Fills the process-wide cell; only the first call counts.
void set_build_identity(std::string_view stamp, unsigned protocol);

/// The stamp, "0" while the cell is unset.
std::string build_stamp();

/// "0.3.2+{stamp}/{protocol}"; "0.3.2+0/2" while the cell is unset.
std::string build_version();

/// Whether two build versions speak the same pipe protocol: the parts after the
/// first slash are equal, or neither text has a slash.
bool same_protocol_version(std::string_view a, std::string_view b);

}  // namespace vorn
