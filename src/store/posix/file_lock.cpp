#include "store/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/file_error.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Strictly more than `stale` between the file's last write and now; a time in
// the future is no age at all.
bool older_than(const struct stat& st, std::chrono::milliseconds stale) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto mtime =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto current = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return current - mtime > stale;
}

enum class Break { kRetryNow, kWait };

// Deletes the lock file at `path` when it is old and no process holds its
// flock. The flock makes the decision exclusive: of several waiters that find
// the same abandoned file, one gets the flock and deletes it; the others then
// see another file (or none) at the name and leave it alone.
Break break_if_abandoned(const std::string& path, std::chrono::milliseconds stale) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Break::kRetryNow : Break::kWait;
  if (!older_than(st, stale)) return Break::kWait;
  // Non-blocking: what stands at the name may be a FIFO (acquire refuses it, but it may
  // have come since).
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? Break::kRetryNow : Break::kWait;
  Break result = Break::kWait;
  struct stat held {};
  struct stat at_name {};
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0) {
    if (lstat(path.c_str(), &at_name) != 0) {
      result = Break::kRetryNow;  // already gone
    } else if (!same_file(held, at_name)) {
      result = Break::kRetryNow;  // someone else broke it and a new lock stands there
    } else if (older_than(held, stale)) {
      std::error_code ec;
      os::remove_file(path, ec);
      if (!ec) result = Break::kRetryNow;
    }
    // A failed delete is waited out rather than retried in a tight loop.
  }
  close(fd);
  return result;
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::string& path, FileLockTiming timing) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Created and removed through os::, so that they go where the process's writes under
    // its home are tied to (os::anchor_writes).
    std::error_code ec;
    os::File file = os::File::create_new(path, ec);
    if (!ec) {
      // Blocking: a waiter examining the name may hold this new file's flock
      // for a moment (it found an abandoned file there just before); it lets
      // go at once, and failing here would turn that into a spurious error.
      file.lock_exclusive(ec);
      if (ec) {
        std::error_code ignored;
        os::remove_file(path, ignored);
        return make_error(ErrorCode::kIo, "lock {}: {}", path, os_error_text(ec.value()));
      }
      return FileLock(path, std::move(file));
    }
    if (ec.value() != EEXIST)
      return make_error(ErrorCode::kIo, "lock {}: {}", path, os_error_text(ec.value()));
    // Only a lock file of ours is waited for: anything else at the name (a FIFO, a
    // folder) is no holder that will let go.
    if (const std::error_code kind = os::not_a_regular_file_at(path)) {
      return file_error("lock", path, kind.value());
    }
    if (break_if_abandoned(path, timing.stale) == Break::kRetryNow) continue;
    if (std::chrono::steady_clock::now() - start > timing.wait) {
      return make_error(ErrorCode::kBusy, "lock busy: {}", path);
    }
    std::this_thread::sleep_for(timing.retry);
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (!file_.is_open()) return;
  // While we hold the flock nobody breaks our file, so a different file at the
  // name was put there by someone else; it is not ours to delete.
  struct stat ours {};
  struct stat at_name {};
  if (fstat(file_.fd(), &ours) == 0 && lstat(path_.c_str(), &at_name) == 0 &&
      same_file(ours, at_name)) {
    std::error_code ignored;
    os::remove_file(path_, ignored);
  }
  std::error_code ignored;
  file_.close(ignored);
}

}  // namespace vorn
