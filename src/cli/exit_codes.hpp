#pragma once
// The fixed meanings of exit codes: the code of an error, and the code the
// process can really end with.

#include <cstdint>

#include "core/error.hpp"

namespace vorn {

/// USAGE 64, NOT_FOUND 66, ALREADY_EXISTS 64, CONNECT 69, AUTH 77,
/// HOST_KEY_MISMATCH 78, TIMEOUT 124, SECRET 77, REMOTE 125, SESSION_CLOSED 125,
/// BUSY 75; DAEMON, IO and INTERNAL 125.
int error_exit_code(ErrorCode code);

/// The status the process ends with for a run's code. A process keeps only the
/// low 8 bits of its status, so 256 would read as success: codes outside
/// 0..255 (a remote status above 255, a negative one) end with 125 instead.
int process_exit_code(std::int64_t code);

}  // namespace vorn
