#pragma once
// FileLock: mutual exclusion between threads and processes by the exclusive
// creation of a lock file. The holder also keeps an flock on the file it
// created, so a waiter can tell an abandoned lock (holder gone) from a slow
// one and only one waiter can break it; release deletes the file only while
// it is still the holder's own.

#include <chrono>
#include <string>

#include "core/result.hpp"
#include "os/file.hpp"

namespace vorn {

struct FileLockTiming {
  std::chrono::milliseconds wait{5000};    // give up with BUSY after this
  std::chrono::milliseconds stale{10000};  // a lock file older than this may be abandoned
  std::chrono::milliseconds retry{20};     // pause between attempts
};

class FileLock {
 public:
  /// Creates the lock file, waiting (a blocking sleep) while another holder
  /// has it. Errors: BUSY "lock busy: {path}" after the wait; IO "lock {path}:
  /// {system text}" when the file cannot be created for another reason.
  static Result<FileLock> acquire(const std::string& path, FileLockTiming timing = {});

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// Deletes the lock file if it is still ours; nothing is reported.
  void release();

  const std::string& path() const { return path_; }

 private:
  FileLock(std::string path, os::File file) : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  os::File file_;  // the created file, flocked while held
};

}  // namespace vorn
