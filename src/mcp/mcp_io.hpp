#pragma once
// The MCP server's two streams; the POSIX implementation is in posix/.
// Standard input is read through an 8,192-byte buffer that lives for the
// whole run; standard output is written one whole message at a time behind a
// first-come-first-served mutex.

#include <cstddef>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

class McpInput {
 public:
  /// Standard input: watched by the event loop when it can be (pipes,
  /// terminals, sockets), else read blocking on the blocking pool (a regular
  /// file or /dev/null, which epoll refuses).
  static std::unique_ptr<McpInput> open_stdin(asio::any_io_executor ex);
  ~McpInput();

  /// Bytes up to and including the next line feed, at most `limit` of them;
  /// fewer without a line feed when input ends. Empty: input ended at a line
  /// boundary. Errors: IO with the system's text.
  asio::awaitable<Result<std::string>> read_line(std::size_t limit);

 private:
  struct Impl;
  explicit McpInput(std::unique_ptr<Impl> impl);
  asio::awaitable<Result<std::size_t>> fill();
  std::unique_ptr<Impl> impl_;
};

/// Standard output behind its mutex, shared by the loop and every call task.
struct McpOutput {
  AsyncMutex mutex;
  int fd = 1;
};

/// The message as one compact line, written whole and flushed under the
/// output's mutex. Errors: IO with the system's text; what was written stays.
asio::awaitable<Result<void>> mcp_write_message(McpOutput& out, const json::Value& message);

}  // namespace vorn
