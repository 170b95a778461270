#include "os/unique_fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::os {
namespace {
std::error_code last_error() { return {errno, std::system_category()}; }
}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

FdPair make_pipe(std::error_code& ec) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return FdPair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

FdPair make_socketpair(std::error_code& ec) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return FdPair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd dup_fd(int fd, std::error_code& ec) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return UniqueFd(d);
}

void dup_fd_onto(int fd, int target, std::error_code& ec) {
  ec.clear();
  while (::dup3(fd, target, O_CLOEXEC) < 0) {
    if (errno != EINTR) {
      ec = last_error();
      return;
    }
  }
}

void set_nonblocking(int fd, bool on, std::error_code& ec) {
  ec.clear();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    ec = last_error();
    return;
  }
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) ec = last_error();
}

}  // namespace vorn::os
