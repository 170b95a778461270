#pragma once
// One SSH channel of a connection, as coroutine methods. Every call runs on
// its connection's strand; a failure is an Error value (CONNECT or TIMEOUT
// "ssh: ..." from the library, or the reason the connection was dropped).
// Dropping the object closes and releases the channel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/result.hpp"

namespace vorn {

struct ChannelState;

enum class ChannelStream { kStdout, kStderr };

/// How the remote command ended: its status, or the signal that ended it;
/// both absent when the channel closed without saying.
struct ChannelExit {
  std::optional<std::uint32_t> exit_status;
  std::optional<std::string> exit_signal;  // without "SIG" ("TERM")
  bool core_dumped = false;
};

class Channel {
 public:
  Channel();
  explicit Channel(std::shared_ptr<ChannelState> state);
  ~Channel();
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool valid() const { return state_ != nullptr; }

  /// Up to `buffer.size()` bytes of one stream; 0 once the server sent EOF
  /// (or closed) and everything was read.
  asio::awaitable<Result<std::size_t>> read(std::span<char> buffer,
                                            ChannelStream stream = ChannelStream::kStdout);
  /// Reads one stream to its end, handing each chunk (at most `buffer.size()`
  /// bytes, in `buffer`) to `sink` on the connection's strand: a bulk reader
  /// pays no trip between threads per chunk. `sink` must not block for long;
  /// other work of the connection waits while it runs. Ok at EOF; a failure or
  /// cancellation ends the reading between two chunks.
  asio::awaitable<Result<void>> read_to_end(std::span<char> buffer, ChannelStream stream,
                                            const std::function<void(std::string_view)>& sink);
  /// All of `data`, waiting for window space as needed.
  asio::awaitable<Result<void>> write(std::string_view data,
                                      ChannelStream stream = ChannelStream::kStdout);
  /// Only on the connection's strand (`executor()`): as much of `data` as the window
  /// takes now, without waiting; how many bytes that was. Spares a caller already on
  /// the strand the hop of `write` onto it and back.
  Result<std::size_t> write_now(std::string_view data);
  asio::awaitable<Result<void>> send_eof();
  /// Sends EOF (if not sent) and close; reading stays possible for what arrived.
  asio::awaitable<Result<void>> close();

  asio::awaitable<Result<void>> request_pty(std::string term, std::uint16_t cols,
                                            std::uint16_t rows);
  asio::awaitable<Result<void>> change_window(std::uint16_t cols, std::uint16_t rows);
  asio::awaitable<Result<void>> request_env(std::string name, std::string value);
  asio::awaitable<Result<void>> request_exec(std::string command);
  asio::awaitable<Result<void>> request_shell();
  asio::awaitable<Result<void>> request_subsystem(std::string name);
  /// Sends a signal by name without "SIG" ("TERM", "KILL").
  asio::awaitable<Result<void>> send_signal(std::string name);
  /// Waits for the exit status or signal, or for the channel to close without one.
  asio::awaitable<Result<ChannelExit>> wait_exit();

  /// True once the server sent EOF or closed the channel (checked on the strand
  /// by the last call; no traffic).
  bool eof_seen() const;
  /// True once the connection this channel runs on has ended (no traffic).
  bool connection_closed() const;
  /// Once the connection has ended: why, as its error message says it ("ssh: keepalive
  /// timeout: ..."); none while it lives.
  std::optional<std::string> connection_loss() const;
  /// The connection's strand, where every call of the channel runs. A caller that
  /// runs there itself reaches the library without a hop, and may be resumed there
  /// by what arrives on the connection.
  asio::any_io_executor executor() const;
  /// True when the caller runs on that strand now (its own task, or one resumed there).
  bool on_its_strand() const;

 private:
  std::shared_ptr<ChannelState> state_;
};

}  // namespace vorn
