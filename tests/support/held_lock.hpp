#pragma once
// Another process that holds an flock on a file for as long as a test needs: the
// holder of a lock that never comes free (stopped, stuck), whatever the machine's load.

#include <sys/types.h>

#include <string>

namespace vorn::test {

class HeldLock {
 public:
  /// Forks a child that takes an exclusive flock on `path` (made when missing) and keeps
  /// it; returns once the child has it.
  explicit HeldLock(const std::string& path);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  /// The holder's pid.
  pid_t pid() const { return pid_; }
  /// Lets the child go: it exits, and the lock with it; returns once it has.
  void release();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;  // the child holds on until this closes
};

}  // namespace vorn::test
