// One file of a copy: from its source side to a part file beside the destination,
// then renamed over it, so that the destination is either its old content or the new
// one in full. SFTP reads and writes keep several requests in flight; local reads and
// writes run on the blocking pool.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/async/blocking_impl.hpp"
#include "core/async/race_impl.hpp"
#include "core/random_id.hpp"
#include "core/shell_quote.hpp"
#include "core/utf8.hpp"
#include "engine/copy/transfer_file_ahead.hpp"
#include "engine/copy/transfer_impl.hpp"
#include "engine/exec/exec.hpp"
#include "engine/files/files.hpp"
#include "engine/remote/remote_script.hpp"
#include "engine/ssh/sftp_file.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

std::string errno_text(int e) { return std::strerror(e); }

// The process's umask, read without changing it (umask(2) would race other threads).
mode_t current_umask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// A local file descriptor closed with its owner.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// The source of one file, read in order.
class Source {
 public:
  virtual ~Source() = default;
  // Appends up to `max` bytes; 0 at the end. The error text is the cause alone.
  virtual asio::awaitable<Result<std::size_t, std::string>> read(std::string& out,
                                                                 std::size_t max) = 0;
  virtual asio::awaitable<void> close() = 0;
  // Once the last read has ended: how the source looks now, as the descriptor or handle
  // it was read through shows it; closes it. The error text is the cause alone.
  virtual asio::awaitable<Result<SourceEnd, std::string>> end() = 0;
  // True once a read has seen the end: the next read returns 0 without asking.
  virtual bool at_end() const { return false; }
  // Asks the source to add each later chunk to `sha` where it reads it; false when it
  // cannot, and the caller hashes what it gets.
  virtual bool hash_reads(const std::shared_ptr<Sha256State>&) { return false; }
  // True when a read rarely waits (chunks are read ahead): nothing is gained by reading
  // the next chunk beside the write of the last one.
  virtual bool reads_ahead() const { return false; }
  // Like `read`, into a buffer of the source's own when it has one (a reply's, without
  // a copy): the bytes are `buf` from `from` on. Give it back when done with it.
  virtual asio::awaitable<Result<std::size_t, std::string>> take(std::string& buf,
                                                                 std::size_t& from) {
    from = 0;
    buf.clear();
    auto reading = read(buf, kCopyChunk);
    co_return co_await std::move(reading);
  }
  virtual void give_back(std::string) {}
};

SourceEnd end_of_local(const std::optional<LocalFileSeen>& opened, const LocalFileSeen& seen) {
  SourceEnd e;
  e.size = seen.size;
  if (seen.mtime_sec >= 0 && seen.mtime_sec <= UINT32_MAX)
    e.mtime = static_cast<std::uint32_t>(seen.mtime_sec);
  e.modified_while_open =
      opened && (opened->mtime_sec != seen.mtime_sec || opened->mtime_nsec != seen.mtime_nsec);
  return e;
}

// The chunks after the first are read ahead on the blocking pool and hashed there.
class LocalSource : public Source {
 public:
  // `opened`: the file as it was when it was opened; `end`: how it looked at its end, for
  // a file read whole beforehand (`fd` -1).
  LocalSource(int fd, std::uint64_t offset, std::uint64_t size_hint, bool at_end,
              std::optional<LocalFileSeen> opened, std::optional<SourceEnd> end,
              std::uint64_t limit = UINT64_MAX)
      : fd_(fd),
        offset_(offset),
        size_hint_(size_hint),
        limit_(limit),
        at_end_(at_end),
        opened_(opened),
        end_(end) {}
  asio::awaitable<Result<std::size_t, std::string>> read(std::string& out, std::size_t) override {
    if (at_end_) co_return std::size_t{0};
    if (!ahead_)
      ahead_ = std::make_unique<LocalReadAhead>(fd_.release(), offset_, size_hint_, kCopyChunk,
                                                sha_, limit_);
    std::string chunk;
    std::string& into = out.empty() ? out : chunk;
    auto taking = ahead_->next(into);
    VORN_CO_TRY(co_await std::move(taking));
    if (&into != &out) out += chunk;
    if (into.empty()) at_end_ = true;
    co_return into.size();
  }
  asio::awaitable<void> close() override { co_return; }
  // The file as it is now, right before the copy is renamed into place; a small file
  // read whole ahead of its copy as it was when it was read.
  asio::awaitable<Result<SourceEnd, std::string>> end() override {
    std::optional<LocalFileSeen> seen;
    if (ahead_) {
      seen = ahead_->seen_now();
    } else if (fd_.fd >= 0) {
      seen = local_file_seen(fd_.fd);
    } else if (end_) {
      co_return *end_;
    }
    if (!seen) co_return std::string("the file could not be looked at once it was read");
    co_return end_of_local(opened_, *seen);
  }
  bool at_end() const override { return at_end_ || (ahead_ && ahead_->at_end()); }
  bool hash_reads(const std::shared_ptr<Sha256State>& sha) override {
    sha_ = sha;
    return true;
  }
  bool reads_ahead() const override { return true; }

 private:
  std::shared_ptr<Sha256State> sha_;
  Fd fd_;
  std::uint64_t offset_;
  std::uint64_t size_hint_;
  std::uint64_t limit_;
  bool at_end_;
  std::optional<LocalFileSeen> opened_;
  std::optional<SourceEnd> end_;
  std::unique_ptr<LocalReadAhead> ahead_;
};

class RemoteSource : public Source {
 public:
  RemoteSource(SftpClient& c, std::string handle, std::uint64_t offset, std::uint64_t limit)
      : client_(c), handle_(handle), reader_(c, handle, offset) {
    reader_.stop_at(limit);
  }
  asio::awaitable<Result<std::size_t, std::string>> read(std::string& out,
                                                         std::size_t max) override {
    auto reading = reader_.read(out, max);
    auto got = co_await std::move(reading);
    if (!got.ok()) co_return got.error().text;
    co_return *got;
  }
  asio::awaitable<Result<std::size_t, std::string>> take(std::string& buf,
                                                         std::size_t& from) override {
    auto taking = reader_.take(buf, from);
    if (auto t = co_await std::move(taking); !t.ok()) co_return t.error().text;
    co_return buf.size() - from;
  }
  void give_back(std::string buf) override { client_.recycle(std::move(buf)); }
  asio::awaitable<void> close() override {
    if (std::exchange(closed_, true)) co_return;
    auto closing = client_.close_handle(handle_);
    (void)co_await std::move(closing);
  }
  // FSTAT and CLOSE go out together: one round trip, as the CLOSE alone took.
  asio::awaitable<Result<SourceEnd, std::string>> end() override {
    if (std::exchange(closed_, true)) co_return std::string("the file was closed already");
    std::vector<SftpRequest> batch;
    batch.push_back({sftp::kFstat, SftpClient::path_body(handle_)});
    batch.push_back({sftp::kClose, SftpClient::path_body(handle_)});
    auto sending = client_.send_batch(std::move(batch));
    auto sent = co_await std::move(sending);
    if (!sent.ok()) co_return sent.error().text;
    auto waiting = client_.wait_reply(std::move((*sent)[0]));
    auto reply = co_await std::move(waiting);
    auto closing = client_.wait_reply(std::move((*sent)[1]));
    (void)co_await std::move(closing);
    client_.forget_handle();
    if (!reply.ok()) co_return reply.error().text;
    auto attrs = SftpClient::attrs_result(*reply);
    if (!attrs.ok()) co_return attrs.error().text;
    SourceEnd e;
    e.size = attrs->size.value_or(kSizeNotTold);
    e.mtime = attrs->mtime;
    co_return e;
  }

 private:
  SftpClient& client_;
  std::string handle_;
  SftpFileReader reader_;
  bool closed_ = false;
};

}  // namespace

std::optional<WholeFile> read_whole_local_file(const std::string& path, std::uint64_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max) {
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  WholeFile whole;
  std::uint64_t offset = 0;
  bool at_end = false;
  auto got = read_local_chunk(fd, offset, static_cast<std::uint64_t>(st.st_size), at_end,
                              whole.content, kCopyChunk);
  if (!got.ok() || !at_end) return std::nullopt;
  const auto seen = local_file_seen(fd);
  if (!seen) return std::nullopt;
  whole.seen = end_of_local(
      LocalFileSeen{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
      *seen);
  return whole;
}

std::optional<SourceChange> source_change(const PathStatus& planned, std::uint64_t read,
                                          const SourceEnd& end) {
  const bool told = end.size != kSizeNotTold;
  if (told && end.size < planned.size) {
    return SourceChange{fmt::format("its size went from {} to {} bytes", planned.size, end.size)};
  }
  if (read != planned.size) {
    return SourceChange{fmt::format("{} of its {} bytes were read", read, planned.size)};
  }
  // Longer now, and every planned byte read: appended to, as a log is, unless the bytes
  // read were rewritten too, which the copy checks next.
  if (told && end.size > planned.size) {
    return SourceChange{fmt::format("its size went from {} to {} bytes", planned.size, end.size),
                        end.size - planned.size};
  }
  if ((planned.mtime && end.mtime && *planned.mtime != *end.mtime) || end.modified_while_open) {
    return SourceChange{"it was written to"};
  }
  return std::nullopt;
}

namespace {

// Opens the source at `offset` and reads its first chunk into `first`; on this machine
// both in one job of the blocking pool.
// Nothing at or after `limit` (the size the plan found) is read: a file that grows meanwhile
// is copied as it was planned.
asio::awaitable<Result<std::unique_ptr<Source>>> open_source(Side side, std::string path,
                                                             std::uint64_t offset,
                                                             std::uint64_t limit,
                                                             std::string& first) {
  if (side == nullptr) {
    struct Opened {
      int fd = -1;
      std::uint64_t size = 0;
      bool at_end = false;
      LocalFileSeen seen;  // when it was opened
    };
    std::uint64_t read_at = offset;
    auto job = [&]() -> Result<Opened, Error> {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return classify_io_error(nullptr, "open", path, errno_text(errno));
      Fd owned(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return classify_io_error(nullptr, "open", path, "not a regular file");
      }
      // Reads of a regular file never wait: the flag only kept a fifo's open from hanging.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      Opened o;
      o.size = static_cast<std::uint64_t>(st.st_size);
      o.seen = LocalFileSeen{o.size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
      auto got = read_local_chunk(fd, read_at, o.size, o.at_end, first, kCopyChunk, limit);
      if (!got.ok()) return classify_io_error(nullptr, "read", path, got.error());
      o.fd = owned.release();
      return o;
    };
    VORN_CO_ASSIGN(auto opened, co_await run_blocking(job));
    co_return std::unique_ptr<Source>(new LocalSource(
        opened.fd, read_at, opened.size, opened.at_end, opened.seen, std::nullopt, limit));
  }
  auto opening = side->sftp->open(path, kSftpRead, sftp::Attrs{});
  auto handle = co_await std::move(opening);
  if (!handle.ok()) co_return classify_sftp_error(side, "open", path, handle.error());
  std::unique_ptr<Source> src(new RemoteSource(*side->sftp, *handle, offset, limit));
  auto reading = src->read(first, kCopyChunk);
  auto got = co_await std::move(reading);
  if (!got.ok()) {
    auto closing = src->close();
    co_await std::move(closing);
    co_return classify_io_error(side, "read", path, got.error());
  }
  co_return src;
}

// The mtime a destination gets: one second earlier when the source may still change
// within the same second, so that a later copy does not take it for unchanged.
std::uint32_t settled_mtime(std::uint32_t t) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (now < 0 || static_cast<std::uint64_t>(now) <= static_cast<std::uint64_t>(t) + 2) {
    return t == 0 ? 0 : t - 1;
  }
  return t;
}

struct WriteJob {
  Side dst_side = nullptr;
  std::string part;
  std::string dst;
  std::optional<std::uint32_t> chosen_mode;
  std::uint64_t offset = 0;
  std::optional<std::uint32_t> mtime;
  Source* source = nullptr;
  Side src_side = nullptr;
  std::string src_path;
  std::string first;
  std::shared_ptr<Sha256State> sha;               // none: the content is not hashed
  std::optional<SftpResult<std::string>> opened;  // the part file's OPEN, made beforehand
  const PathStatus* planned = nullptr;            // the source as the plan saw it
  bool source_changed = false;                    // the part file holds no version of it
  // The part file is under the name every run of this copy derives (see PartFile): when
  // something is there already, this run writes a name of its own instead, and removes
  // the other once its own is in place (`leftover`).
  bool shared_name = false;
  std::optional<std::string> leftover;
  bool part_gone = false;      // the part file went before its rename: not this copy's now
  bool taken_over = false;     // ... and the destination holds what this copy wrote
  std::uint64_t grown_by = 0;  // bytes the source grew by past the planned size
  std::optional<std::string> copied_digest;  // of what was written, when only found here
};

// A name of this run's own beside the destination, which no other copy writes or resumes.
std::string private_part(const WriteJob& job) {
  return part_path(job.dst_side != nullptr, job.dst, random_id(8));
}

asio::awaitable<Result<std::string>> digest_of_prefix(Side side, const std::string& path,
                                                      std::uint64_t n) {
  auto hashing = hash_file_prefix(side, path, n);
  co_return co_await std::move(hashing);
}

// A source that grew while it was copied, every planned byte read: whether the bytes copied
// are still its first bytes (appended to, as a log is) rather than rewritten as it grew.
// The copy's own digest against a digest of the source's prefix now; where no digest can
// be had (a host without a SHA-256 tool), the growth alone decides.
asio::awaitable<Result<bool>> copied_bytes_still_lead(WriteJob& job) {
  const std::uint64_t n = job.planned->size;
  std::string copied;
  if (job.sha) {
    copied = job.sha->hex_so_far();
  } else {
    // Resumed between two hosts: no digest passed through here; the part file has it.
    auto hashing = digest_of_prefix(job.dst_side, job.part, n);
    VORN_CO_ASSIGN(copied, co_await std::move(hashing));
    if (!copied.empty()) job.copied_digest = copied;
  }
  auto hashing = digest_of_prefix(job.src_side, job.src_path, n);
  VORN_CO_ASSIGN(auto now, co_await std::move(hashing));
  if (copied.empty() || now.empty()) co_return true;
  co_return copied == now;
}

// Before anything is renamed into place: every byte of the source was read, and it is
// still the file the plan saw (a log rotated by truncation, a file rewritten meanwhile
// would leave a torn copy), or only grew after the planned bytes, which were copied.
// Closes the source.
asio::awaitable<Result<void>> check_source(WriteJob& job, std::uint64_t total) {
  auto ending = job.source->end();
  auto end = co_await std::move(ending);
  if (!end.ok()) co_return classify_io_error(job.src_side, "stat", job.src_path, end.error());
  auto change = source_change(*job.planned, total, *end);
  if (!change) co_return Result<void>{};
  if (change->grown_by != 0) {
    auto checking = copied_bytes_still_lead(job);
    VORN_CO_ASSIGN(const bool leads, co_await std::move(checking));
    if (leads) {
      job.grown_by = change->grown_by;
      co_return Result<void>{};
    }
    change->why += fmt::format(", and its first {} bytes changed", job.planned->size);
  }
  job.source_changed = true;
  co_return Error(ErrorCode::kBusy,
                  fmt::format("{} changed while it was copied ({}); it was not copied",
                              display_side_path(job.src_side, job.src_path), change->why),
                  "copy it again once it has stopped changing");
}

// Whether the part file is gone: after a failed rename or mode change, the one way this
// copy can lose it is to another copy of the same source to the same destination, which
// derives the same name and removes it, or renames it into place, when it finishes.
asio::awaitable<bool> part_missing(const WriteJob& job) {
  auto looking = lstat_path(job.dst_side, job.part);
  auto st = co_await std::move(looking);
  co_return st.ok() && st->kind == PathKind::Missing;
}

// The part file went before this copy renamed it: the destination counts as copied only
// when it holds what this copy wrote (same size, same SHA-256), which is what the other
// copy of the same source put there. It then gets the source's time, as this copy would
// have given it (writes after the other copy's rename may have moved it).
asio::awaitable<Result<void>> settle_taken_part(WriteJob& job, std::uint64_t total) {
  job.part_gone = true;
  const std::string where = display_side_path(job.dst_side, job.dst);
  const std::uint64_t n = job.planned->size;
  auto looking = stat_path(job.dst_side, job.dst);
  auto st = co_await std::move(looking);
  std::string ours;
  std::string there;
  if (st.ok() && st->kind == PathKind::File && st->size == n && total == n) {
    if (job.sha) {
      ours = job.sha->hex_so_far();
    } else if (job.copied_digest) {
      ours = *job.copied_digest;
    } else {
      auto hashing = digest_of_prefix(job.src_side, job.src_path, n);
      auto got = co_await std::move(hashing);
      if (got.ok()) ours = *got;
    }
    if (!ours.empty()) {
      auto hashing = digest_of_prefix(job.dst_side, job.dst, n);
      auto got = co_await std::move(hashing);
      if (got.ok()) there = *got;
    }
  }
  if (!ours.empty() && ours == there) {
    job.taken_over = true;
    job.copied_digest = ours;
    if (job.mtime) {
      auto timing = set_times(job.dst_side, job.dst, settled_mtime(*job.mtime));
      (void)co_await std::move(timing);
    }
    co_return Result<void>{};
  }
  co_return Error(
      ErrorCode::kBusy,
      fmt::format("{0}: this copy's part file went before it was renamed into place (another "
                  "copy of the same source to {0} renames or removes it when it finishes), and "
                  "{0} does not hold what this copy wrote{1}; it was not copied",
                  where, there.empty() && !ours.empty() ? " (its SHA-256 could not be read)" : ""),
      "copy it again once the other copy has finished");
}

// Where the copy of one file writes, for the look into a failure the server gave no reason
// for. `storing`: the step still stores the file's bytes (its creation and its writes);
// the later steps need no room beyond a block.
WriteSite write_site(const WriteJob& job, bool storing = false) {
  WriteSite site;
  site.folder = parent_side_path(job.dst_side, job.dst);
  if (storing) site.need = job.planned->size - std::min(job.offset, job.planned->size);
  site.replaced = job.dst;
  // A mount point takes no rename; a write into it needs none.
  const std::string dst = shell_quote(job.dst);
  if (job.dst_side == nullptr) {
    site.in_place = job.src_side == nullptr
                        ? fmt::format(
                              "write its content in place instead, which needs no rename "
                              "(`cat > {}`)",
                              dst)
                        : fmt::format(
                              "write its content in place instead, which needs no rename: "
                              "`vorn exec {} -- cat {} > {}`",
                              job.src_side->host, shell_quote(job.src_path), dst);
  } else if (job.src_side == nullptr) {
    site.in_place = fmt::format(
        "write its content in place instead, which needs no rename: `vorn exec {} --stdin-file "
        "{} -- cp /dev/stdin {}`",
        job.dst_side->host, shell_quote(job.src_path), dst);
  } else {
    site.in_place = fmt::format(
        "write its content in place on {} instead (`cat > {}` there), which needs no rename",
        job.dst_side->host, dst);
  }
  return site;
}

asio::awaitable<void> remove_leftover(const WriteJob& job) {
  if (!job.leftover) co_return;
  if (job.dst_side == nullptr) {
    const std::string path = *job.leftover;
    auto removing = [&path]() { return ::unlink(path.c_str()); };
    (void)co_await run_blocking(removing);
    co_return;
  }
  auto removing = job.dst_side->sftp->remove(*job.leftover);
  (void)co_await std::move(removing);
}

// Reads the rest of the source after `first`, feeding `sink` chunk by chunk.
// `sink(chunk, sha)` writes the chunk and, when `sha` is given, adds it to the digest
// first. A source that can hash what it reads does so where it reads (a local file: on
// the blocking pool), and `sink` gets no `sha`.
// With `overlap`, the next chunk is read while the last one is written, so that neither
// side waits for the other; without it (a source that reads ahead rarely waits), one
// after the other, which spares the join's hand-offs.
template <class Sink>
asio::awaitable<Result<std::uint64_t>> pump(WriteJob& job, Sink& sink, bool overlap) {
  std::uint64_t bytes = 0;
  std::string chunk = std::move(job.first);
  std::string next;
  Sha256State* sha = job.sha.get();
  if (sha != nullptr && !job.source->at_end() && job.source->hash_reads(job.sha)) {
    // The first chunk is hashed here, before the source reads (and hashes) the next.
    sha->update(chunk);
    sha = nullptr;
  }
  while (!chunk.empty()) {
    bytes += chunk.size();
    next.clear();
    auto writing = sink(chunk, sha);
    if (job.source->at_end() || !overlap) {
      VORN_CO_TRY(co_await std::move(writing));
      if (job.source->at_end()) break;
      auto reading = job.source->read(next, kCopyChunk);
      auto got = co_await std::move(reading);
      if (!got.ok()) co_return classify_io_error(job.src_side, "read", job.src_path, got.error());
      std::swap(chunk, next);
      continue;
    }
    auto reading = job.source->read(next, kCopyChunk);
    auto both = join_all(std::move(writing), std::move(reading));
    auto [w, got] = co_await std::move(both);
    // A failed write is the file's error even when the read failed too, as it would be
    // had the read waited for it.
    if (!w.ok()) co_return std::move(w).error();
    if (!got.ok()) co_return classify_io_error(job.src_side, "read", job.src_path, got.error());
    std::swap(chunk, next);
  }
  co_return bytes;
}

asio::awaitable<Result<std::uint64_t>> write_local(WriteJob& job) {
  auto opening = [&job]() -> Result<int> {
    // A part file is always new: the one a rerun resumes is opened, never truncated, so
    // no other copy's bytes are ever written over. One that is there already (a run cut
    // off left it, or another copy of the same source writes it now) is not touched: this
    // copy writes a name of its own, and removes that one once its own is in place.
    const int flags = job.offset == 0 ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                      : O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(job.part.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && job.shared_name) {
      job.leftover = job.part;
      job.part = private_part(job);
      fd = ::open(job.part.c_str(), flags, 0600);
    }
    if (fd < 0)
      return classify_io_error(nullptr, job.offset == 0 ? "create" : "open", job.part,
                               errno_text(errno));
    if (job.offset != 0 && ::lseek(fd, static_cast<off_t>(job.offset), SEEK_SET) < 0) {
      const int e = errno;
      ::close(fd);
      return classify_io_error(nullptr, "seek", job.part, errno_text(e));
    }
    return fd;
  };
  VORN_CO_ASSIGN(auto opened, co_await run_blocking(opening));
  // Chunks are hashed and written behind the reads, on the blocking pool, each in the
  // buffer it arrived in; the buffers written go back to the source.
  LocalWriteBehind behind(opened, job.sha, job.dst);
  Result<std::uint64_t> bytes = std::uint64_t{0};
  {
    std::string buf = std::move(job.first);
    std::size_t from = 0;
    std::uint64_t total = 0;
    while (buf.size() > from) {
      total += buf.size() - from;
      auto handing = behind.write(buf, from);
      if (auto w = co_await std::move(handing); !w.ok()) {
        bytes = std::move(w).error();
        break;
      }
      job.source->give_back(std::move(buf));
      buf = std::string();
      from = 0;
      if (job.source->at_end()) break;
      auto taking = job.source->take(buf, from);
      if (auto got = co_await std::move(taking); !got.ok()) {
        bytes = classify_io_error(job.src_side, "read", job.src_path, got.error());
        break;
      }
    }
    if (bytes.ok()) bytes = total;
  }
  // Every chunk handed over is written before the file is closed; a failed write is the
  // file's error even when a read failed after it.
  auto draining = behind.finish();
  VORN_CO_ASSIGN(auto drained, co_await std::move(draining));
  Fd fd(drained);
  if (!bytes.ok()) co_return std::move(bytes).error();
  // The part file was made private; it takes its final mode before anyone can see it
  // under the destination's name. Mode and times go through the descriptor: the name may
  // be another copy's by now (see settle_taken_part).
  auto finishing = [&]() -> Result<void> {
    const mode_t mode = job.chosen_mode ? static_cast<mode_t>(*job.chosen_mode & 07777)
                                        : static_cast<mode_t>(0666 & ~current_umask());
    if (::fchmod(fd.fd, mode) != 0)
      return classify_io_error(nullptr, "chmod", job.part, errno_text(errno));
    if (job.mtime) {
      struct timespec times[2];
      times[0].tv_sec = static_cast<time_t>(settled_mtime(*job.mtime));
      times[0].tv_nsec = 0;
      times[1] = times[0];
      (void)::futimens(fd.fd, times);
    }
    if (::close(fd.release()) != 0)
      return classify_io_error(nullptr, "close", job.dst, errno_text(errno));
    return {};
  };
  VORN_CO_TRY(co_await run_blocking(finishing));
  {
    auto checking = check_source(job, job.offset + *bytes);
    VORN_CO_TRY(co_await std::move(checking));
  }
  auto renaming = [&job]() -> int {
    return ::rename(job.part.c_str(), job.dst.c_str()) != 0 ? errno : 0;
  };
  if (const int e = co_await run_blocking(renaming); e != 0) {
    bool gone = false;
    if (e == ENOENT) {
      auto looking = part_missing(job);
      gone = co_await std::move(looking);
    }
    if (!gone && e == EBUSY)
      co_return mount_point_error(nullptr, job.dst, write_site(job).in_place);
    if (!gone) co_return classify_io_error(nullptr, "rename", job.dst, errno_text(e));
    auto settling = settle_taken_part(job, job.offset + *bytes);
    VORN_CO_TRY(co_await std::move(settling));
    co_return *bytes;
  }
  {
    auto removing = remove_leftover(job);
    co_await std::move(removing);
  }
  co_return *bytes;
}

asio::awaitable<Result<void>> rename_remote(const WriteJob& job) {
  Side side = job.dst_side;
  const std::string& part = job.part;
  const std::string& dst = job.dst;
  SftpClient& c = *side->sftp;
  // A session whose connection is gone has no fallback: the command would go out on a
  // new connection in the middle of a copy that has already failed.
  if (side->posix_rename) {
    auto renaming = c.posix_rename(part, dst);
    auto done = co_await std::move(renaming);
    if (done.ok()) co_return Result<void>{};
    if (done.error().status || c.connection_closed()) {
      auto explaining = classify_write_error(side, "rename", dst, done.error(), write_site(job));
      co_return co_await std::move(explaining);
    }
  }
  {
    auto renaming = c.rename(part, dst);
    auto done = co_await std::move(renaming);
    if (done.ok()) co_return Result<void>{};
    if (c.connection_closed()) co_return classify_sftp_error(side, "rename", dst, done.error());
  }
  std::string command = fmt::format("mv -f -- {} {}", shell_quote(part), shell_quote(dst));
  auto running = run_remote_script(side->conn, std::move(command), "", 60s);
  VORN_CO_ASSIGN(auto ran, co_await std::move(running));
  if (ran.exit_status == 0u) co_return Result<void>{};
  const std::string why = trimmed_text(ran.stderr);
  if (why.find("Device or resource busy") != std::string::npos) {
    co_return mount_point_error(side, dst, write_site(job).in_place);
  }
  co_return classify_error_text(side, "rename", dst, why);
}

asio::awaitable<Result<std::uint64_t>> write_remote(WriteJob& job) {
  Side side = job.dst_side;
  SftpClient& c = *side->sftp;
  std::string handle;
  if (job.offset == 0) {
    // A part file is always new, and one that is there already is not touched (see
    // write_local).
    sftp::Attrs attrs;
    if (job.chosen_mode) attrs.permissions = *job.chosen_mode & 07777;
    SftpResult<std::string> opened = SftpError{"I/O: not opened", std::nullopt};
    if (job.opened) {
      opened = std::move(*job.opened);
    } else {
      auto opening = c.open(job.part, kSftpWrite | kSftpCreate | kSftpExclusive, attrs);
      opened = co_await std::move(opening);
    }
    // OpenSSH answers an existing name with a bare failure, as it answers a full disk or
    // a read-only one: only a name that is there is left for a name of this run's own.
    if (!opened.ok() && !c.connection_closed() && job.shared_name &&
        opened.error().status == sftp::kFailure) {
      auto looking = lstat_path(side, job.part);
      auto there = co_await std::move(looking);
      if (there.ok() && there->kind != PathKind::Missing) {
        job.leftover = job.part;
        job.part = private_part(job);
        auto opening = c.open(job.part, kSftpWrite | kSftpCreate | kSftpExclusive, attrs);
        opened = co_await std::move(opening);
      }
    }
    if (!opened.ok()) {
      auto explaining =
          classify_write_error(side, "create", job.part, opened.error(), write_site(job, true));
      co_return co_await std::move(explaining);
    }
    handle = std::move(opened).value();
  } else {
    auto opening = c.open(job.part, kSftpWrite, sftp::Attrs{});
    auto opened = co_await std::move(opening);
    if (!opened.ok()) co_return classify_sftp_error(side, "open", job.part, opened.error());
    handle = std::move(opened).value();
  }
  // The writes, CLOSE and SETSTATs go out back to back; the rename waits until every one
  // of them was answered OK. A file read whole that fits one WRITE sends it with the
  // rest in one packet train.
  std::vector<SftpRequest> tail;
  auto add_tail = [&](bool read_ok) {
    tail.push_back({sftp::kClose, SftpClient::path_body(handle)});
    if (read_ok && job.chosen_mode) {
      sftp::Attrs a;
      a.permissions = *job.chosen_mode & 07777;
      tail.push_back({sftp::kSetstat, SftpClient::path_body(job.part, &a)});
    }
    if (read_ok && job.mtime) {
      sftp::Attrs a;
      a.atime = a.mtime = settled_mtime(*job.mtime);
      tail.push_back({sftp::kSetstat, SftpClient::path_body(job.part, &a)});
    }
  };
  // The tickets of the tail, in the order added; none when it could not be sent.
  std::optional<SftpSent> close_sent;
  std::optional<SftpSent> mode_sent;
  std::optional<SftpSent> time_sent;
  auto take_tail = [&](std::vector<SftpSent>& tickets, std::size_t from) {
    close_sent = std::move(tickets[from++]);
    if (from < tickets.size() && job.chosen_mode) mode_sent = std::move(tickets[from++]);
    if (from < tickets.size() && job.mtime) time_sent = std::move(tickets[from++]);
  };
  Result<std::uint64_t> bytes = std::uint64_t{0};
  SftpResult<void> written;
  if (job.source->at_end() && job.first.size() <= c.write_chunk()) {
    bytes = static_cast<std::uint64_t>(job.first.size());
    if (job.sha) job.sha->update(job.first);
    std::vector<SftpRequest> batch;
    if (!job.first.empty()) {
      batch.push_back({sftp::kWrite, SftpClient::write_body(handle, job.offset, job.first)});
    }
    const std::size_t writes = batch.size();
    add_tail(true);
    for (auto& r : tail) batch.push_back(std::move(r));
    auto sending = c.send_batch(std::move(batch));
    auto sent = co_await std::move(sending);
    if (sent.ok()) {
      take_tail(*sent, writes);
      if (writes != 0) {
        auto waiting = c.wait_reply(std::move(sent->front()));
        auto reply = co_await std::move(waiting);
        written = reply.ok() ? SftpClient::status_result(*reply)
                             : SftpResult<void>(std::move(reply).error());
      }
    } else if (writes != 0) {
      written = std::move(sent).error();
    }
  } else {
    SftpFileWriter writer(c, handle, job.offset);
    // A failed write comes back from `finish` too, and is looked into there.
    auto sink = [&](const std::string& chunk, Sha256State* sha) -> asio::awaitable<Result<void>> {
      if (sha != nullptr) sha->update(chunk);
      auto writing = writer.write(chunk);
      auto w = co_await std::move(writing);
      if (!w.ok()) co_return classify_sftp_error(side, "write", job.dst, w.error());
      co_return Result<void>{};
    };
    auto pumping = pump(job, sink, !job.source->reads_ahead());
    bytes = co_await std::move(pumping);
    add_tail(bytes.ok());
    auto sending = c.send_batch(std::move(tail));
    if (auto sent = co_await std::move(sending); sent.ok()) take_tail(*sent, 0);
    auto finishing = writer.finish();
    written = co_await std::move(finishing);
  }
  std::optional<SftpError> close_error;
  if (close_sent) {
    auto waiting = c.wait_reply(*close_sent);
    auto reply = co_await std::move(waiting);
    if (!reply.ok()) {
      close_error = reply.error();
    } else if (auto s = SftpClient::status_result(*reply); !s.ok()) {
      close_error = s.error();
    }
  } else {
    close_error = SftpError{"I/O: the session was closed", std::nullopt};
  }
  c.forget_handle();
  std::optional<SftpError> mode_error;
  if (mode_sent) {
    auto waiting = c.wait_reply(*mode_sent);
    auto reply = co_await std::move(waiting);
    if (!reply.ok()) {
      mode_error = reply.error();
    } else if (auto s = SftpClient::status_result(*reply); !s.ok()) {
      mode_error = s.error();
    }
  }
  if (time_sent) {
    auto waiting = c.wait_reply(*time_sent);
    (void)co_await std::move(waiting);
  }
  if (!written.ok()) {
    auto explaining =
        classify_write_error(side, "write", job.dst, written.error(), write_site(job, true));
    co_return co_await std::move(explaining);
  }
  if (!bytes.ok()) co_return std::move(bytes).error();
  if (close_error) {
    auto explaining = classify_write_error(side, "close", job.dst, *close_error, write_site(job));
    co_return co_await std::move(explaining);
  }
  if (job.chosen_mode && !mode_sent) {
    co_return classify_sftp_error(side, "chmod", job.part,
                                  SftpError{"I/O: the session was closed", std::nullopt});
  }
  bool gone = false;
  if (mode_error) {
    auto looking = part_missing(job);
    gone = co_await std::move(looking);
    if (!gone) {
      auto explaining = classify_write_error(side, "chmod", job.part, *mode_error, write_site(job));
      co_return co_await std::move(explaining);
    }
  }
  {
    auto checking = check_source(job, job.offset + *bytes);
    VORN_CO_TRY(co_await std::move(checking));
  }
  if (!gone) {
    auto renaming = rename_remote(job);
    auto renamed = co_await std::move(renaming);
    if (!renamed.ok()) {
      if (!c.connection_closed()) {
        auto looking = part_missing(job);
        gone = co_await std::move(looking);
      }
      if (!gone) co_return std::move(renamed).error();
    }
  }
  if (gone) {
    auto settling = settle_taken_part(job, job.offset + *bytes);
    VORN_CO_TRY(co_await std::move(settling));
    co_return *bytes;
  }
  {
    auto removing = remove_leftover(job);
    co_await std::move(removing);
  }
  co_return *bytes;
}

asio::awaitable<void> remove_part(Side side, std::string part) {
  if (side == nullptr) {
    auto job = [&part]() { return ::unlink(part.c_str()); };
    (void)co_await run_blocking(job);
    co_return;
  }
  auto removing = side->sftp->remove(part);
  (void)co_await std::move(removing);
}

// The part files that copies of this process write under the name a rerun finds. A
// second copy of the same source to the same destination while the first one runs
// writes a part file of its own instead of the first one's.
class PartClaims {
 public:
  static bool take(const std::string& key) {
    std::lock_guard lock(mutex());
    return held().insert(key).second;
  }
  static void give_back(const std::string& key) {
    std::lock_guard lock(mutex());
    held().erase(key);
  }
  static bool held_now(const std::string& key) {
    std::lock_guard lock(mutex());
    return held().contains(key);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& held() {
    static std::set<std::string> h;
    return h;
  }
};

// Where one copy of a file writes before the rename: under the name a rerun of the same
// copy (same source, same destination) finds, which it replaces or, for a large file,
// resumes; or, while another copy of this process writes that one, under a name of
// this attempt's own, which nobody else writes and nobody resumes.
struct PartFile {
  std::string path;
  bool shared = false;  // the rerun's name
  std::string claim;    // the key held in PartClaims while `shared`
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!claim.empty()) PartClaims::give_back(claim);
  }
};

std::string claim_key(Side dst_side, const std::string& part) {
  return fmt::format("{}\n{}", dst_side ? dst_side->host : "", part);
}

void choose_part(PartFile& part, const PlannedFile& file, Side dst_side) {
  part.path = copy_part_path(file.src_side ? file.src_side->host : "", file.src_path,
                             dst_side ? dst_side->host : "", file.dst_path);
  std::string key = claim_key(dst_side, part.path);
  if (PartClaims::take(key)) {
    part.shared = true;
    part.claim = std::move(key);
    return;
  }
  part.path = part_path(dst_side != nullptr, file.dst_path, random_id(8));
}

// Where a copy goes on from its part file, and the digest of what lies before that.
struct Resume {
  std::uint64_t offset = 0;
  std::shared_ptr<Sha256State> sha;  // none when neither side is this machine
  bool part_found = false;           // something is there under the part file's name
};

asio::awaitable<Resume> resume_offset(const PlannedFile& file, Side dst_side,
                                      const std::string& part, Result<void>& failure) {
  auto looking = lstat_path(dst_side, part);
  auto st = co_await std::move(looking);
  if (!st.ok()) {
    failure = std::move(st).error();
    co_return Resume{};
  }
  Resume none;
  none.part_found = st->kind != PathKind::Missing;
  const std::uint64_t p = st->size;
  if (st->kind != PathKind::File || p == 0 || p >= file.src_status.size) co_return none;
  // Both sides hash their prefix at once. The side on this machine keeps its digest's
  // state, to go on over the rest as it is copied: the whole file's digest then needs
  // no second reading of it.
  if (file.src_side == nullptr || dst_side == nullptr) {
    const bool up = file.src_side == nullptr;
    auto hashing_here = hash_local_prefix(up ? file.src_path : part, p);
    auto hashing_there =
        hash_file_prefix(up ? dst_side : file.src_side, up ? part : file.src_path, p);
    auto both = join_all(std::move(hashing_here), std::move(hashing_there));
    auto [here, there] = co_await std::move(both);
    if (here.ok() && there.ok() && !there->empty() && (*here)->hex_so_far() == *there) {
      co_return Resume{p, std::move(*here), true};
    }
    co_return none;
  }
  auto hashing_src = hash_file_prefix(file.src_side, file.src_path, p);
  auto hashing_dst = hash_file_prefix(dst_side, part, p);
  auto both = join_all(std::move(hashing_src), std::move(hashing_dst));
  auto [src, dst] = co_await std::move(both);
  if (src.ok() && dst.ok() && !src->empty() && *src == *dst) co_return Resume{p, nullptr, true};
  co_return none;
}

}  // namespace

bool part_written_here(Side dst_side, const std::string& part) {
  return PartClaims::held_now(claim_key(dst_side, part));
}

asio::awaitable<Result<FileCopyOutcome>> copy_file_task(std::optional<std::uint32_t> mode,
                                                        const PlannedFile& file, Side dst_side,
                                                        std::optional<WholeFile> whole) {
  PartFile part_file;
  choose_part(part_file, file, dst_side);
  std::string part = part_file.path;
  std::optional<std::string> leftover;
  Resume resume;
  if (part_file.shared && file.src_status.size >= kResumeThreshold) {
    Result<void> resume_failure;
    auto checking = resume_offset(file, dst_side, part, resume_failure);
    resume = co_await std::move(checking);
    if (!resume_failure.ok()) co_return std::move(resume_failure).error();
    if (resume.offset == 0 && resume.part_found) {
      // A part file under this copy's name that does not fit the source (an earlier run's,
      // or one another copy of it is still writing): left as it is, never truncated; this
      // run writes a name of its own and removes that one once its own is in place.
      leftover = part;
      part = part_path(dst_side != nullptr, file.dst_path, random_id(8));
    }
  }
  const std::uint64_t offset = resume.offset;
  if (whole && whole->content.size() > file.src_status.size) {
    // Grown since it was planned: what the plan found is what is copied (see check_source).
    whole->content.resize(static_cast<std::size_t>(file.src_status.size));
  }

  std::optional<std::uint32_t> chosen = mode;
  if (!chosen && file.dst_status.kind == PathKind::File && file.dst_status.mode)
    chosen = file.dst_status.mode;
  if (!chosen && file.src_status.mode) chosen = file.src_status.mode;
  std::string first;
  std::optional<SftpResult<std::string>> opened;
  Result<std::unique_ptr<Source>> source = Error::internal("source not opened");
  if (whole && file.src_side == nullptr && dst_side != nullptr && offset == 0) {
    // Read already, whole: only the part file's OPEN is left to wait for.
    const auto size = static_cast<std::uint64_t>(whole->content.size());
    first = std::move(whole->content);
    source =
        std::unique_ptr<Source>(new LocalSource(-1, size, size, true, std::nullopt, whole->seen));
    sftp::Attrs attrs;
    if (chosen) attrs.permissions = *chosen & 07777;
    auto creating = dst_side->sftp->open(part, kSftpWrite | kSftpCreate | kSftpExclusive, attrs);
    opened = co_await std::move(creating);
  } else if (dst_side != nullptr && offset == 0 && file.src_status.size < kResumeThreshold) {
    // A small file's part file is opened on the host while the source is opened and
    // read, which saves a wait per file on a tree of small files. A source that cannot
    // be read leaves no part file behind.
    sftp::Attrs attrs;
    if (chosen) attrs.permissions = *chosen & 07777;
    auto reading = open_source(file.src_side, file.src_path, offset, file.src_status.size, first);
    auto creating = dst_side->sftp->open(part, kSftpWrite | kSftpCreate | kSftpExclusive, attrs);
    auto both = join_all(std::move(reading), std::move(creating));
    auto [src_opened, part_opened] = co_await std::move(both);
    source = std::move(src_opened);
    if (!source.ok()) {
      if (part_opened.ok()) {
        auto closing = dst_side->sftp->close_handle(*part_opened);
        (void)co_await std::move(closing);
        auto removing = remove_part(dst_side, part);
        co_await std::move(removing);
      }
      co_return std::move(source).error();
    }
    opened = std::move(part_opened);
  } else {
    auto opening = open_source(file.src_side, file.src_path, offset, file.src_status.size, first);
    source = co_await std::move(opening);
    if (!source.ok()) co_return std::move(source).error();
  }
  std::unique_ptr<Source> src = std::move(source).value();

  // Shared with the jobs that hash chunks on the blocking pool. A resumed copy goes on
  // with the digest of its prefix, when it has one.
  std::shared_ptr<Sha256State> sha = offset == 0 ? std::make_shared<Sha256State>() : resume.sha;
  FileCopyOutcome outcome;
  const bool script = offset == 0 && first.size() >= 2 && first.starts_with("#!");
  if (script && dst_side != nullptr) {
    const auto lf = first.find('\n');
    const std::size_t end = lf == std::string::npos ? first.size() : lf;
    if (end >= 1 && first[end - 1] == '\r') {
      outcome.warning = fmt::format(
          "{} has CRLF line endings: its #! line fails on Unix (\"required file not found\"); "
          "convert it to LF and copy again",
          display_side_path(file.src_side, file.src_path));
    }
  }
  if (script && file.src_side == nullptr && !chosen) chosen = 0755;
  if (chosen) *chosen &= 07777;

  WriteJob job;
  job.dst_side = dst_side;
  job.part = part;
  job.dst = file.dst_path;
  job.chosen_mode = chosen;
  job.offset = offset;
  job.mtime = file.src_status.mtime;
  job.source = src.get();
  job.src_side = file.src_side;
  job.src_path = file.src_path;
  job.first = std::move(first);
  job.sha = sha;
  job.opened = std::move(opened);
  job.planned = &file.src_status;
  job.shared_name = part_file.shared && part == part_file.path;
  job.leftover = leftover;
  Result<std::uint64_t> written = std::uint64_t{0};
  if (dst_side == nullptr) {
    auto writing = write_local(job);
    written = co_await std::move(writing);
  } else {
    auto writing = write_remote(job);
    written = co_await std::move(writing);
  }
  {
    auto closing = src->close();
    co_await std::move(closing);
  }
  if (!written.ok()) {
    // Only a large file's part file under the name its rerun finds is kept, and only
    // when it holds a prefix of the source as the plan saw it. One that went meanwhile is
    // not this copy's any more, whatever is under its name now.
    const bool keep =
        job.shared_name && file.src_status.size >= kResumeThreshold && !job.source_changed;
    if (!keep && !job.part_gone) {
      auto removing = remove_part(dst_side, job.part);
      co_await std::move(removing);
    }
    co_return std::move(written).error();
  }
  outcome.bytes = *written;
  outcome.resumed = offset != 0;
  if (sha) {
    outcome.sha256 = sha->hex();
  } else if (job.copied_digest) {
    outcome.sha256 = job.copied_digest;
  }
  if (job.grown_by != 0) {
    outcome.notes.push_back(fmt::format(
        "{} grew while it was copied: the {} bytes it had when the copy began were copied, and "
        "the {} bytes added since were left out",
        display_side_path(file.src_side, file.src_path), file.src_status.size, job.grown_by));
  }
  if (job.taken_over) {
    outcome.notes.push_back(fmt::format(
        "{} was put in place by another copy of the same source, which finished first; it "
        "holds this source whole (same size and SHA-256)",
        display_side_path(dst_side, file.dst_path)));
  }
  co_return outcome;
}

}  // namespace vorn
