#include "harness/fake_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness/net_util.hpp"

namespace vorn::test {
namespace {

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads until a line feed arrives, the peer closes, or 5 s pass.
void read_line(int fd) {
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    if (::recv(fd, &c, 1, 0) != 1 || c == '\n') return;
  }
}

}  // namespace

FakePeer::FakePeer(Kind kind, std::string payload, std::string address, std::uint16_t port)
    : kind_(kind), payload_(std::move(payload)), address_(std::move(address)), port_(port) {
  if (kind_ == Kind::kRefused) {
    refusing_.emplace(address_, port_);
    port_ = refusing_->port();
    return;
  }
  listen_fd_ = listen_tcp(address_, port_, &port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { run(); });
}

FakePeer::~FakePeer() {
  if (thread_.joinable()) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    thread_.join();
  }
  close_held();
  for (int fd : {listen_fd_, wake_[0], wake_[1], release_[0], release_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void FakePeer::release() {
  char b = 1;
  [[maybe_unused]] auto n = ::write(release_[1], &b, 1);
}

bool FakePeer::wait_readable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
  }
  return fds[1].revents == 0;
}

bool FakePeer::wait_release() {
  if (!wait_readable(release_[0])) return false;
  char b;
  return ::read(release_[0], &b, 1) == 1;
}

void FakePeer::close_held() {
  std::lock_guard lock(held_mutex_);
  for (int fd : held_) ::close(fd);
  held_.clear();
}

void FakePeer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    switch (kind_) {
      case Kind::kSilent: {
        std::lock_guard lock(held_mutex_);
        held_.push_back(c);
        break;
      }
      case Kind::kCloseAtOnce:
        ::close(c);
        break;
      case Kind::kResetOnRelease: {
        const bool going = !wait_release();
        const linger reset{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(c);
        if (going) return;
        break;
      }
      case Kind::kHttpReply:
        read_line(c);
        write_all(c, kHttpResponse);
        ::close(c);
        break;
      case Kind::kSshOnly:
        write_all(c, "SSH");
        ::close(c);
        break;
      case Kind::kBannerThenStall: {
        write_all(c, kBanner);
        std::lock_guard lock(held_mutex_);
        held_.push_back(c);
        break;
      }
      case Kind::kSendThenClose:
        write_all(c, payload_);
        ::close(c);
        break;
      case Kind::kAnswerOnRelease:
      case Kind::kBannerOnRelease: {
        read_line(c);
        bool going = !wait_release();
        if (!going) {
          const bool banner = kind_ == Kind::kBannerOnRelease;
          write_all(c, banner ? kBanner : payload_);
          going = banner && !wait_readable(c);
        }
        ::close(c);
        if (going) return;  // the peer is going
        break;
      }
      case Kind::kRefused:
        ::close(c);
        break;
    }
  }
}

}  // namespace vorn::test
