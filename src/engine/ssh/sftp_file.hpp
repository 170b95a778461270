#pragma once
// Sequential reading and writing of one open SFTP file with several requests in
// flight, so that a file moves at the link's speed rather than one round trip per
// chunk. Replies come back in any order; the reader hands out bytes in file order and
// asks again for what a short reply left out; the writer reports a failed WRITE at the
// next write or at `finish`.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "engine/ssh/sftp.hpp"

namespace vorn {

/// Requests in flight per file in each direction.
inline constexpr std::size_t kSftpFileWindow = 16;

/// Bytes of WRITE data in flight per file. OpenSSH's sshd opens a session channel's
/// window 2 MiB wide; a writer that keeps all of it in flight (16 WRITEs of 128 KiB)
/// keeps sshd's channel and packet buffers 2 MiB deep, and sshd spends its time moving
/// them (measured: upload ran 1.5 to 2 times faster with half of it in flight). So a
/// writer holds at most 1 MiB: 8 WRITEs of 128 KiB, 16 of 64 KiB or less.
inline constexpr std::size_t kSftpWriteBytesInFlight = 1024 * 1024;

class SftpFileReader {
 public:
  SftpFileReader(SftpClient& client, std::string handle, std::uint64_t offset,
                 std::size_t window = kSftpFileWindow);
  /// Reads nothing at or after `end`: the file ends there for the reader (a file that
  /// grows while it is read is read up to it). Before the first read.
  void stop_at(std::uint64_t end) { limit_ = end; }
  /// Appends up to `max` next bytes of the file to `out`; 0 appended means the end.
  asio::awaitable<SftpResult<std::size_t>> read(std::string& out, std::size_t max);
  /// Takes the next bytes of the file without copying them: `body` gets the buffer of
  /// the reply they came in, and they are `body` from `from` on; an empty `body` means
  /// the end. The buffer can be given back to the client (`SftpClient::recycle`).
  asio::awaitable<SftpResult<void>> take(std::string& body, std::size_t& from);

 private:
  struct Slot {
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
    SftpSent sent;
  };
  asio::awaitable<SftpResult<void>> fill();
  // The next reply's bytes into `body` from `from`; false at the end. When the front
  // reply is not known answered yet, waits first for those that bring `group` bytes.
  asio::awaitable<SftpResult<bool>> next_data(std::string& body, std::size_t& from, std::size_t group);
  asio::awaitable<SftpResult<Slot>> ask(std::uint64_t offset, std::uint32_t len);

  SftpClient& client_;
  std::string handle_;
  std::uint64_t next_ = 0;
  std::uint64_t limit_ = UINT64_MAX;
  std::size_t window_;
  bool end_ = false;
  std::deque<Slot> slots_;
  std::size_t answered_ = 0;  // front slots known answered
};

class SftpFileWriter {
 public:
  SftpFileWriter(SftpClient& client, std::string handle, std::uint64_t offset,
                 std::size_t window = kSftpFileWindow);
  /// Sends `data` at the next offset in WRITEs of at most the client's write chunk,
  /// with at most `window` of them and `kSftpWriteBytesInFlight` bytes in flight; those
  /// that fit at once go out in one write to the channel.
  /// Returns the first failure of any earlier WRITE that has been answered meanwhile.
  asio::awaitable<SftpResult<void>> write(std::string_view data);
  /// Waits for every WRITE still in flight; the first failure of all of them.
  asio::awaitable<SftpResult<void>> finish();
  std::uint64_t offset() const { return next_; }

 private:
  asio::awaitable<void> settle_oldest();
  // Settles the `count` oldest WRITEs (all of them answered or failed).
  asio::awaitable<void> settle(std::size_t count);
  // Whether `count` more WRITEs of `bytes` in all stay within the limits in flight.
  bool fits(std::size_t count, std::size_t bytes) const;

  SftpClient& client_;
  std::string handle_;
  std::uint64_t next_ = 0;
  std::size_t window_;
  struct Slot {
    SftpSent sent;
    std::size_t bytes = 0;
  };
  std::deque<Slot> inflight_;
  std::size_t inflight_bytes_ = 0;
  std::optional<SftpError> failure_;
};

}  // namespace vorn
