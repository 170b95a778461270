/*
 * Maps error codes and run codes to process statuses, with 125 as the fallback for both.
 */
#include "cli/exit_codes.hpp"

#include <array>

namespace vorn {

int error_exit_code(ErrorCode code) {
  // Indexed by the numeric value of ErrorCode, so entries must keep the enum's order; values past
  // the end give 125.
  static constexpr std::array<int, 11> kTable{64, 66, 64, 69, 77, 78, 124, 77, 125, 125, 75};
  const auto index = static_cast<std::size_t>(code);
  return index < kTable.size() ? kTable[index] : 125;
}

int process_exit_code(std::int64_t code) {
  return code >= 0 && code <= 255 ? static_cast<int>(code) : 125;
}

}  // namespace vorn
