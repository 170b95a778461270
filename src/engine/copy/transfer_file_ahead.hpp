#pragma once
// A local file read ahead of, or written behind, a copy whose network side runs on a
// connection's strand. Jobs of the blocking pool read (or write) and hash several chunks
// each, and the copy takes (or hands over) chunks under a lock, waiting only when the
// jobs fall behind: one thread hand-off for a few chunks instead of two per chunk, and
// the strand's thread never waits on the disk or on hashing.
//
// The state the jobs touch (descriptor, digest, buffers) is shared with them, so a copy
// cancelled while a job runs leaves that job nothing freed to touch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/result.hpp"

namespace vorn {

/// A SHA-256 digest fed in pieces.
class Sha256State {
 public:
  Sha256State();
  ~Sha256State();
  Sha256State(const Sha256State&) = delete;
  Sha256State& operator=(const Sha256State&) = delete;
  void update(std::string_view bytes);
  /// The digest in lower-case hex; ends the state.
  std::string hex();
  /// The digest of what was fed so far, in lower-case hex; the state goes on.
  std::string hex_so_far() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

/// A local file as its descriptor shows it: what a copy compares with what it planned,
/// once it has read the file.
struct LocalFileSeen {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};
/// fstat of `fd`; none when that fails.
std::optional<LocalFileSeen> local_file_seen(int fd);

/// Reads up to `max` bytes at `offset` of `fd` into `out`, appending, and moves `offset`
/// on. A read that reaches `size_hint` (the file's expected size) also sees the end in
/// the same call: the buffer is sized to it, one byte more, so a small file takes one
/// job of the blocking pool and no zero-filled chunk-sized buffer. Nothing at or after
/// `limit` is read: reaching it is the end. The error text is the cause alone.
Result<std::size_t, std::string> read_local_chunk(int fd, std::uint64_t& offset,
                                                  std::uint64_t size_hint, bool& at_end,
                                                  std::string& out, std::size_t max,
                                                  std::uint64_t limit = UINT64_MAX);

/// Reads a local file in chunks from `offset` on, up to `kAheadBytes` ahead of the
/// chunks taken.
class LocalReadAhead {
 public:
  /// Takes `fd`. `size_hint` is the file's expected size (a read that reaches it sees
  /// the end in the same call); `sha`, when given, gets every chunk read, in order.
  /// Nothing at or after `limit` is read (a file that grows is read up to it).
  LocalReadAhead(int fd, std::uint64_t offset, std::uint64_t size_hint, std::size_t chunk,
                 std::shared_ptr<Sha256State> sha, std::uint64_t limit = UINT64_MAX);
  ~LocalReadAhead();
  LocalReadAhead(const LocalReadAhead&) = delete;
  LocalReadAhead& operator=(const LocalReadAhead&) = delete;

  /// Replaces `out` with the next chunk (its old buffer is used again); empty at the
  /// end. The error text is the cause alone; a failed read fails every later call.
  asio::awaitable<Result<void, std::string>> next(std::string& out);
  /// True once the chunk taken last was the file's last (the next `next` gives none).
  bool at_end() const;
  /// The file as its descriptor shows it now; none when it cannot be looked at.
  std::optional<LocalFileSeen> seen_now() const;

  /// Bytes read ahead at most; a job starts again once half of them are taken.
  static constexpr std::size_t kAheadBytes = 2 * 1024 * 1024;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Writes a local file in order at its current position, behind the chunks handed
/// over, with at most `kBehindBytes` waiting.
class LocalWriteBehind {
 public:
  /// Takes `fd`. `sha`, when given, gets every chunk before it is written. A failed
  /// write is `classify_io_error` of "write" and `dst`.
  LocalWriteBehind(int fd, std::shared_ptr<Sha256State> sha, std::string dst);
  ~LocalWriteBehind();
  LocalWriteBehind(const LocalWriteBehind&) = delete;
  LocalWriteBehind& operator=(const LocalWriteBehind&) = delete;

  /// Hands over `chunk` from `from` on; it comes back empty (with the room of a buffer
  /// written before). Fails with the first failed write of an earlier chunk.
  asio::awaitable<Result<void>> write(std::string& chunk, std::size_t from = 0);
  /// Waits until every chunk handed over is written; the first failure. Then gives the
  /// descriptor back to the caller.
  asio::awaitable<Result<int>> finish();

  /// Bytes handed over a job starts at; the writer waits above four times that.
  static constexpr std::size_t kBatchBytes = 1024 * 1024;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn
