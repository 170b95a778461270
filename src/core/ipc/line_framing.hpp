#pragma once
// One line of the daemon pipe as it arrives: the bytes up to the first line feed,
// with the size limit and the optional expected prefix (the daemon's token opening).
// Pure: the reading loop feeds it the chunks it reads. Whose fault bytes that are no
// UTF-8 are depends on the side: the reader of the line decides (ipc_text_line for
// the daemon's answer, envelope_from_line for a request).

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

/// Bytes asked for by each read of a line.
inline constexpr std::size_t kIpcReadChunk = 8192;
/// An unfinished line above this many bytes fails (256 MiB).
inline constexpr std::size_t kIpcLineLimit = 268435456;

class LineAssembler {
 public:
  /// An empty prefix expects nothing. The limit is a parameter for tests.
  explicit LineAssembler(std::string expected_prefix = {}, std::size_t limit = kIpcLineLimit);

  /// Takes one chunk. Returns true once the line feed has been seen (bytes after it
  /// are dropped). Fails with DAEMON "invalid daemon token" as soon as the bytes
  /// received differ from the prefix, and with INTERNAL "IPC message too large" when
  /// a chunk without a line feed leaves more than the limit.
  Result<bool> feed(std::string_view chunk);

  /// The finished line (after the line feed or at the end of the stream), its bytes as
  /// they came: fails with "invalid daemon token" when a non-empty line stopped inside
  /// the prefix.
  Result<std::string> finish() &&;

 private:
  std::string prefix_;
  std::size_t limit_;
  std::string line_;
  bool prefix_confirmed_;
};

/// DAEMON "invalid daemon token", no hint.
Error invalid_token_error();

/// The line when it is UTF-8, else INTERNAL "IPC message is not UTF-8": for the
/// daemon's answers, whose bytes are the daemon's own.
Result<std::string> ipc_text_line(std::string line);

}  // namespace vorn
