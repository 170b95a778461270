#pragma once
#include <string>

namespace vorn {

/// "0.3.2+{stamp}/{protocol}": the build stamp (a 10-digit number fixed at build time,
/// "0" when unset) and the pipe protocol number.
std::string build_version();

inline constexpr int kPipeProtocol = 2;

}  // namespace vorn
