#pragma once
// Questions to the person at the controlling terminal (/dev/tty), whatever
// standard input and output are connected to.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::os {

enum class TtyStatus {
  kOk,
  kNoTerminal,   // no controlling terminal to ask
  kInterrupted,  // Ctrl+C
  kEndOfFile,    // Ctrl+D on an empty line, or the terminal went away
  kError,        // error text in `error`
};

/// A line read without echo into `buf` (its bytes, no terminator; `len` set).
/// Echo, line editing and signal keys are off while reading, and the
/// terminal's settings come back on every way out, also when a signal ends the
/// process. Backspace and DEL remove one whole UTF-8 character; other control
/// characters are ignored; input beyond the buffer is dropped.
TtyStatus read_hidden_line(std::string_view prompt, char* buf, std::size_t cap, std::size_t& len,
                           std::string& error);

/// A line read with echo (for yes/no questions).
TtyStatus read_visible_line(std::string_view prompt, std::string& line, std::string& error);

}  // namespace vorn::os
