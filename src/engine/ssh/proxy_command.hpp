#pragma once
// A host's ProxyCommand: split into words first, then %-tokens expanded inside
// each word (so a host or user with spaces cannot add arguments), started
// without a shell from PATH only, with one end of a socketpair as its stdin
// and stdout (as OpenSSH does). What it prints on stderr is kept per attempt.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/notifier.hpp"
#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "os/unique_fd.hpp"

namespace vorn {

/// What one ProxyCommand printed on stderr: the last 2048 bytes at most,
/// starting on a character boundary.
class ProxyOutput {
 public:
  static constexpr std::size_t kMaxBytes = 2048;
  /// Appends a chunk (decoded on its own, invalid UTF-8 shown as U+FFFD).
  void append(std::string_view bytes);
  /// The text without white space at either end.
  std::string last_output() const;
  /// The child closed its stderr (it exited): everything it printed is here.
  void finish();
  /// Waits until `finish` or for at most `limit`; a child that fails prints
  /// its reason just before it exits, while the handshake may fail first.
  asio::awaitable<void> wait_finished(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;  // held for one append or copy
  std::string text_;
  Notifier finished_;
};

/// The words of a command text: double quotes group (and are dropped), any
/// Unicode white space outside quotes separates, nothing else is special.
std::vector<std::string> split_proxy_command(std::string_view text);

struct ProxyTransport {
  os::UniqueFd fd;                      // the SSH side of the socketpair
  std::shared_ptr<void> keeper;         // the child (ended when dropped) and its stderr reader
  std::shared_ptr<ProxyOutput> output;  // what it prints
};

/// Starts the host's ProxyCommand. USAGE "empty ProxyCommand"; CONNECT "cannot
/// start ProxyCommand `{}`: {}" with the hint "fix the ProxyCommand (program on PATH?)".
/// The stderr reader runs as a task of its own on `ex`.
Result<ProxyTransport> spawn_proxy_command(std::string_view command, const Host& host,
                                           asio::any_io_executor ex);

}  // namespace vorn
