#include "forward/tcp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "harness/net_util.hpp"

namespace vorn::test {
namespace {

void set_read_deadline(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TcpClient::TcpClient(const std::string& address, std::uint16_t port) {
  sockaddr_in6 six{};
  sockaddr_in four{};
  const bool v6 = ::inet_pton(AF_INET6, address.c_str(), &six.sin6_addr) == 1;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(port);
  four.sin_family = AF_INET;
  four.sin_port = htons(port);
  if (!v6) ::inet_pton(AF_INET, address.c_str(), &four.sin_addr);
  const int connected = v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&six), sizeof six)
                           : ::connect(fd, reinterpret_cast<sockaddr*>(&four), sizeof four);
  if (connected != 0) {
    ::close(fd);
    return;
  }
  set_read_deadline(fd);
  fd_ = fd;
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t TcpClient::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool TcpClient::send(const std::string& bytes) { return fd_ >= 0 && send_all(fd_, bytes); }

void TcpClient::shutdown_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string TcpClient::read_exact(std::size_t n) {
  std::string out;
  char buf[4096];
  while (fd_ >= 0 && out.size() < n) {
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string TcpClient::read_to_end() {
  std::string out;
  char buf[4096];
  while (fd_ >= 0) {
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

TcpTarget::TcpTarget(Kind kind, std::string address) : kind_(kind) {
  listen_fd_ = listen_tcp(address, 0, &port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0 || stop_.load()) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

TcpTarget::~TcpTarget() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  for (auto& t : workers_) t.join();
}

void TcpTarget::serve(int fd) {
  set_read_deadline(fd);
  std::string got;
  char buf[4096];
  for (;;) {
    if (kind_ == Kind::kHttp && got.find("\r\n\r\n") != std::string::npos) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  send_all(fd, kind_ == Kind::kHttp ? std::string(kHttpReply) : "got:" + got);
  ::close(fd);
}

}  // namespace vorn::test
