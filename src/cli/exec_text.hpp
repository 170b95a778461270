#pragma once
// The text of exec results and the exit code they give: one host passes its
// output through (vorn's own notes as "[vorn] " lines on stderr), several hosts
// get one block each on stdout.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/ipc/exec_records.hpp"

namespace vorn {

struct ExecText {
  std::string stdout;
  std::string stderr;  // empty with several hosts
  std::int64_t exit_code = 0;  // the process ends with process_exit_code of it
};

/// The number of a signal name after every leading "SIG" is removed: HUP 1 ...
/// TERM 15; any other name (lower case, TRAP, empty) counts as 9.
int signal_number(std::string_view name);

/// The exit code of one host: cancelled 130 (unless its execution state is
/// "unknown"), an error's mapped code, 124 on time-out, 125 for an incomplete
/// capture, the remote status, 128+N for a signal, else 255.
std::int64_t exec_exit_code(const ExecResult& r);

/// The combined code of several hosts: zeros dropped; none left 0, all equal
/// that code, else 1.
std::int64_t combined_exit_code(std::span<const ExecResult> results);

ExecText format_exec_result(std::span<const ExecResult> results);

}  // namespace vorn
