#pragma once
// Reading a file whole. Only "does not exist" counts as absent: a file that
// cannot be opened or read is an IO error, so that a passing failure never
// makes a store look empty and get overwritten.

#include <optional>
#include <string>

#include "core/result.hpp"

namespace vorn {

/// The file's bytes; none when it does not exist. IO "read {path}: {system text}"
/// otherwise, with a hint by cause (file_error). What is not a regular file (a FIFO, a
/// device) is refused without waiting: "read {path}: a FIFO, not a regular file".
Result<std::optional<std::string>> read_file_if_exists(const std::string& path);

/// read_file_if_exists of a file the user names as input (not one of the home's): what
/// is not a regular file is refused with the hint to give one.
Result<std::optional<std::string>> read_input_file_if_exists(const std::string& path);

/// As read_file_if_exists, and the bytes must be UTF-8: IO "stream did not
/// contain valid UTF-8" otherwise.
Result<std::optional<std::string>> read_text_if_exists(const std::string& path);

}  // namespace vorn
