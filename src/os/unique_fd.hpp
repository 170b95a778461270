#pragma once
// An owned file descriptor, and the descriptor pairs that child processes and
// transports are connected with. Every descriptor made here is close-on-exec.

#include <system_error>
#include <utility>

namespace vorn::os {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  /// Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct FdPair {
  UniqueFd first;
  UniqueFd second;
};

// Failures are reported as the errno in a std::error_code (system_category).

/// A pipe: `first` is the read end, `second` the write end.
FdPair make_pipe(std::error_code& ec);
/// A connected pair of Unix stream sockets.
FdPair make_socketpair(std::error_code& ec);
/// A close-on-exec duplicate (numbered 3 or above).
UniqueFd dup_fd(int fd, std::error_code& ec);
/// Makes the number `target` a close-on-exec duplicate of `fd` in one step: what
/// `target` named before is closed, and no one else can take the number meanwhile.
void dup_fd_onto(int fd, int target, std::error_code& ec);
/// Switches O_NONBLOCK on or off.
void set_nonblocking(int fd, bool on, std::error_code& ec);

}  // namespace vorn::os
