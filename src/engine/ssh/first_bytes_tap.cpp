#include "engine/ssh/first_bytes_tap.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace vorn {
namespace {

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

FirstBytesTap::FirstBytesTap(int fd, os::UniqueFd tcp, os::UniqueFd libssh_end,
                             os::UniqueFd our_end, std::string* record)
    : fd_(fd),
      tcp_(std::move(tcp)),
      libssh_end_(std::move(libssh_end)),
      our_end_(std::move(our_end)),
      record_(record) {}

Result<std::unique_ptr<FirstBytesTap>> FirstBytesTap::insert(int fd, std::string* record) {
  std::error_code ec;
  os::UniqueFd tcp = os::dup_fd(fd, ec);
  if (ec) return Error::from_io(ec.value());
  os::FdPair pair = os::make_socketpair(ec);
  if (ec) return Error::from_io(ec.value());
  for (const os::UniqueFd& end : {std::cref(pair.first), std::cref(pair.second)}) {
    os::set_nonblocking(end.get(), true, ec);
    if (ec) return Error::from_io(ec.value());
  }
  os::dup_fd_onto(pair.first.get(), fd, ec);
  if (ec) return Error::from_io(ec.value());
  return std::unique_ptr<FirstBytesTap>(
      new FirstBytesTap(fd, std::move(tcp), std::move(pair.first), std::move(pair.second), record));
}

void FirstBytesTap::give_back() {
  std::error_code ignored;
  os::dup_fd_onto(tcp_.get(), fd_, ignored);
}

bool FirstBytesTap::step(std::uint64_t consumed) {
  send_up();
  if (!ended_ && given_ < kMaxBytes && consumed == given_) give_down();
  return (ended_ || given_ >= kMaxBytes) && consumed == given_ && upstream_.empty();
}

void FirstBytesTap::send_up() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(our_end_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    if (!up_broken_) upstream_.append(buf, static_cast<std::size_t>(n));
  }
  while (!upstream_.empty()) {
    const ssize_t n =
        ::send(tcp_.get(), upstream_.data(), upstream_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      upstream_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && would_block(errno)) {
      // Only when the socket's send buffer takes less than the few KiB of a key
      // exchange's start: the write wait brings the next step. The tap stays
      // until then, so that nothing libssh writes later overtakes these bytes.
      return;
    } else {
      // The server is gone. libssh learns it from the socket itself, once the
      // number is the socket's again; nothing more will come to record.
      upstream_.clear();
      up_broken_ = true;
      ended_ = true;
    }
  }
}

void FirstBytesTap::give_down() {
  char buf[kMaxBytes];
  const ssize_t n = ::recv(tcp_.get(), buf, kMaxBytes - given_, MSG_DONTWAIT);
  if (n < 0 && would_block(errno)) return;
  if (n <= 0) {
    // The end of the stream, or a reset: libssh meets it on the socket itself.
    ended_ = true;
    return;
  }
  const auto got = static_cast<std::size_t>(n);
  record_->append(buf, got);
  // libssh has read everything given before, so its end is empty and takes these
  // few bytes whole. Should it not, libssh misses them and its handshake fails;
  // the record still holds what the server sent.
  if (::send(our_end_.get(), buf, got, MSG_NOSIGNAL) == n) {
    given_ += got;
  } else {
    ended_ = true;
  }
}

}  // namespace vorn
