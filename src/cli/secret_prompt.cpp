/*
 * Obtains a secret from piped input or from a hidden terminal line, and asks a yes/no question
 * about trusting a key. The piped path collects bytes until end of file and passes them to
 * secret_from_stdin_bytes, which applies the text rules and wipes the buffer it was given. The
 * terminal path turns the status of one hidden read into a value or an error, then wipes its fixed
 * buffer.
 */
#include "cli/secret_prompt.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/secure_memory.hpp"
#include "core/utf8.hpp"
#include "os/console.hpp"
#include "os/tty.hpp"

namespace vorn {
namespace {

// Sizes the buffer for the typed line only; piped input is read in chunks and is not limited by
// it.
constexpr std::size_t kMaxSecretBytes = 4096;

}  // namespace

// The parameter is a mutable reference because the caller's buffer is wiped on success and failure
// alike, so nothing may read it afterwards.
Result<std::string> secret_from_stdin_bytes(std::string& bytes) {
  if (!is_valid_utf8(bytes)) {
    secure_wipe(bytes);
    return Error::io("stream did not contain valid UTF-8");
  }
  // Only line ends at the tail go: "pw \r\n" keeps its space, and "\n\n" ends at 0, which leaves
  // the empty-secret error in place.
  std::size_t end = bytes.size();
  while (end > 0 && (bytes[end - 1] == '\n' || bytes[end - 1] == '\r')) --end;
  Result<std::string> out = Error::usage("empty secret on stdin");
  if (end > 0) {
    std::string value(bytes.data(), end);
    if (value.find_first_of("\r\n") != std::string::npos) {
      secure_wipe(value);
      out = Error::usage("secret values must be a single line");
    } else {
      out = std::move(value);
    }
  }
  secure_wipe(bytes);
  return out;
}

Result<std::string> prompt_secret(std::string_view prompt, bool from_stdin) {
  if (from_stdin) {
    std::string bytes;
    std::array<char, 4096> chunk{};
    for (;;) {
      const ssize_t n = ::read(0, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved before the wipes, since later calls may overwrite errno.
        const int err = errno;
        secure_wipe(bytes);
        secure_wipe(chunk.data(), chunk.size());
        return Error::from_io(err);
      }
      if (n == 0) break;
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    secure_wipe(chunk.data(), chunk.size());
    return secret_from_stdin_bytes(bytes);
  }
  if (!os::stream_is_terminal(os::StdStream::kIn)) {
    return Error::usage("no terminal and no desktop dialog for a hidden prompt")
        .with_hint("the user runs this command in their own terminal window, or pipes the value "
                   "with --stdin");
  }
  std::array<char, kMaxSecretBytes> buf{};
  std::size_t len = 0;
  std::string error;
  const os::TtyStatus status = os::read_hidden_line(prompt, buf.data(), buf.size(), len, error);
  Result<std::string> out = Error::usage("empty value");
  switch (status) {
    case os::TtyStatus::kOk:
      if (len > 0) out = std::string(buf.data(), len);
      break;
    case os::TtyStatus::kNoTerminal:
      out = Error::usage("no terminal and no desktop dialog for a hidden prompt")
                .with_hint("the user runs this command in their own terminal window, or pipes "
                           "the value with --stdin");
      break;
    case os::TtyStatus::kInterrupted:
      out = Error::io("read password: interrupted");
      break;
    case os::TtyStatus::kEndOfFile:
      out = Error::io("read password: unexpected end of file");
      break;
    case os::TtyStatus::kError:
      out = Error::io("read password: " + error);
      break;
  }
  secure_wipe(buf.data(), buf.size());
  return out;
}

int confirm_trust_dialog(std::string_view message) {
  std::string line;
  std::string error;
  const std::string prompt = std::string(message) + "\n\nTrust this key? [y/N] ";
  switch (os::read_visible_line(prompt, line, error)) {
    case os::TtyStatus::kOk:
      // The match is exact, so " y" counts as no; interruption, end of file and read errors also
      // land on 0 below.
      return line == "y" || line == "Y" || line == "yes" || line == "YES" || line == "Yes" ? 1 : 0;
    case os::TtyStatus::kNoTerminal:
      return 2;
    default:
      return 0;
  }
}

}  // namespace vorn
