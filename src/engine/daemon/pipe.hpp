#pragma once
// Both ends of the daemon pipe: the socket path of a home, the client's open with
// its owner check, the wait for a daemon's pipe to go, and one line read or written
// on a connection. A connection carries one line each way, then closes.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/home.hpp"
#include "core/ipc/line_framing.hpp"
#include "core/result.hpp"
#include "os/unique_fd.hpp"

namespace vorn {

/// Why the client end could not be opened.
struct PipeOpenError {
  enum class Kind {
    kNoDaemon,    // nobody listens (no socket, or a socket nobody accepts on)
    kPermission,  // the folder, the socket or its owner is not ours
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string text;
  /// What to do about it, when this end knows better than its caller.
  std::optional<std::string> hint;
};

/// One connected end of the pipe, owned by one task at a time.
class PipeConnection {
 public:
  PipeConnection(asio::any_io_executor ex, os::UniqueFd fd);
  ~PipeConnection();
  PipeConnection(PipeConnection&&) noexcept;
  PipeConnection& operator=(PipeConnection&&) noexcept;

  int native_handle() const;
  /// Returns once a byte can be read or the other end has closed; IO on failure.
  asio::awaitable<Result<void>> wait_readable();
  /// Bytes read into buf; 0 at the end of the stream (a reset counts as the end).
  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf);
  /// Writes all of bytes, then a line feed when asked (gathered into one write, the
  /// bytes not copied); IO with the system's text, or IO "write zero".
  asio::awaitable<Result<void>> write_all(std::string_view bytes, bool line_feed = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The socket path a daemon of the home started in this environment listens at: the
/// socket folder (os::socket_dir), then pipe_name(home).
std::string pipe_path(const DataHome& home);

/// The socket path recorded in the home by its daemon (run/daemon.address), when it is
/// absolute and ends in the home's pipe name; none otherwise.
std::optional<std::string> recorded_pipe_path(const DataHome& home);

/// Connects to the home's daemon: at its recorded address, else where a daemon started
/// here would listen (pipe_path), else in the shared folder. Each folder must be ours
/// (else kPermission naming it, with a hint) and the listener must run as us or as
/// root (else kPermission: "the vorn daemon pipe was created by another account (uid
/// {}); refusing to talk to it"); such a fault is reported only for pipe_path, the
/// others are passed over. A full backlog is no failure: the open is retried every
/// 10 ms.
asio::awaitable<Result<PipeConnection, PipeOpenError>> open_pipe_client(const DataHome& home);

/// The process listening where the home's daemon may (recorded address, pipe_path, the
/// shared folder), as SO_PEERCRED tells it, when it runs as us: the daemon, answering or
/// not, found without the home's run folder. None when nobody listens there.
std::optional<unsigned> pipe_listener_pid(const DataHome& home);

/// The process that holds the home's daemon lock, and the home it was started for (the
/// value of its "--home" argument) when it is a daemon that tells one.
struct HomeLockHolder {
  unsigned pid = 0;
  std::string name;                 // its program's name; empty when it cannot be read
  bool daemon = false;              // its arguments end in "daemon run"
  std::optional<std::string> home;  // as given to it, not resolved
};
/// None when nobody holds the lock (or it cannot be opened, or the platform does not tell).
std::optional<HomeLockHolder> home_lock_holder(const DataHome& home);

/// True as soon as an open of the home's pipe fails; false when it still opens at the
/// end of the limit (a zero limit gives false without trying). Polls every 50 ms.
asio::awaitable<bool> wait_for_pipe_gone(const DataHome& home, std::chrono::nanoseconds limit);

/// True as soon as nobody holds the home's daemon lock (or there is none); false when it
/// is still held at the end of the limit. A daemon holds it until its process ends, so
/// this is the wait for a daemon that has let go of the home. Polls every 50 ms.
asio::awaitable<bool> wait_for_home_released(const DataHome& home, std::chrono::nanoseconds limit);

/// Reads one line (without its line feed) through kIpcReadChunk-byte reads; see
/// LineAssembler for the prefix and size rules, ipc_text_line for the UTF-8 one (this
/// reads the daemon's answers). A read error is IO.
asio::awaitable<Result<std::string>> read_ipc_line(PipeConnection& conn,
                                                   std::string expected_prefix = {},
                                                   std::size_t limit = kIpcLineLimit);

/// read_ipc_line that gives up only on a silent sender: none once `stall_limit` has
/// passed without a byte arriving (counted from the call and from each chunk read),
/// however long the whole line takes to come. It reads requests: the bytes are left
/// as they came, for envelope_from_line to refuse what is no UTF-8 as the client's
/// fault.
asio::awaitable<std::optional<Result<std::string>>> read_ipc_line_steady(
    PipeConnection& conn, std::string expected_prefix,
    std::chrono::steady_clock::duration stall_limit);

/// Writes the bytes and one line feed, in one write.
asio::awaitable<Result<void>> ipc_write_all(PipeConnection& conn, std::string_view bytes);

}  // namespace vorn
