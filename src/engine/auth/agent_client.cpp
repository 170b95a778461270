/*
 * Exchanges length-framed messages with an SSH agent over a Unix stream socket, one request and
 * one answer at a time. Sockets opened here are non-blocking, and waiting for the peer happens in
 * poll, against a single deadline that a request hands to its write and both of its reads. Opening
 * tries the OpenSSH agent first and the second socket after it. When that fallback fails too, its
 * error text travels inside the returned connection and comes out at the first request.
 */
#include "engine/auth/agent_client.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/keys/ssh_wire.hpp"

namespace vorn {
namespace {

Error agent_error(std::string text) { return Error::io(std::move(text)); }

// Waits until the descriptor is ready or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is computed afresh each round, so signals that interrupt poll cannot stretch
    // the wait. Less than a millisecond truncates to 0 and counts as expired, which also keeps a
    // negative, endless timeout from reaching poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // An error or a hang-up wakes poll as well; the send or recv that follows reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

Result<void> write_all(int fd, std::string_view data,
                       std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; the SIGPIPE raised
    // otherwise ends the process by default.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return agent_error("agent write timed out");
    } else {
      return agent_error(fmt::format("agent write: {}", os_error_text(errno)));
    }
  }
  return ok_result();
}

Result<void> read_exact(int fd, char* out, std::size_t size,
                        std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    if (!wait_ready(fd, POLLIN, deadline)) return agent_error("agent did not answer in time");
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return agent_error("agent closed the connection");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return agent_error(fmt::format("agent read: {}", os_error_text(errno)));
    }
  }
  return ok_result();
}

}  // namespace

AgentConnection::AgentConnection(AgentConnection&& other) noexcept
    : fd_(other.fd_), error_(std::move(other.error_)) {
  // Without the -1, the moved-from object's destructor would close the descriptor that now belongs
  // to this one.
  other.fd_ = -1;
}

AgentConnection& AgentConnection::operator=(AgentConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    error_ = std::move(other.error_);
    other.fd_ = -1;
  }
  return *this;
}

AgentConnection::~AgentConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AgentConnection> AgentConnection::open_socket(const std::string& path,
                                                     const std::atomic<bool>* stop) {
  sockaddr_un addr{};
  // The path must be shorter than sun_path, so that the zeroed address keeps a terminating null
  // byte behind it.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return agent_error(fmt::format("bad agent socket path '{}'", path));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Each try takes a new socket. Without `stop` a busy agent is retried with no limit; a stop set
  // during the pause takes effect after one more connect.
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return agent_error(fmt::format("socket: {}", os_error_text(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return AgentConnection(fd);
    }
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // A full listen backlog is the socket's "busy": the agent is there.
    if (err == EAGAIN && !(stop != nullptr && stop->load())) {
      std::this_thread::sleep_for(kAgentBusyPause);
      continue;
    }
    return agent_error(fmt::format("connect {}: {}", path, os_error_text(err)));
  }
}

Result<std::string> AgentConnection::request(std::string_view message) {
  if (fd_ < 0) return agent_error(error_.empty() ? "no agent connection" : error_);
  // One deadline covers the whole exchange: if sending and the length take 10 of the 15 seconds, 5
  // are left for the body.
  const auto deadline = std::chrono::steady_clock::now() + kAgentReplyTimeout;
  const std::string frame = WireWriter().string(message).take();
  if (auto w = write_all(fd_, frame, deadline); !w.ok()) return std::move(w).error();
  char head[4];
  if (auto r = read_exact(fd_, head, sizeof head, deadline); !r.ok()) return std::move(r).error();
  const std::uint32_t size = *WireReader(std::string_view(head, sizeof head)).u32();
  // Checked before the buffer is allocated, since the length comes from the peer.
  if (size == 0 || size > kMaxAgentMessage) {
    return agent_error(fmt::format("agent answer of {} bytes", size));
  }
  std::string answer(size, '\0');
  if (auto r = read_exact(fd_, answer.data(), size, deadline); !r.ok()) return std::move(r).error();
  return answer;
}

Result<std::vector<AgentIdentity>> AgentConnection::list_identities() {
  VORN_ASSIGN(auto answer, request(agent_request_identities()));
  auto ids = parse_identities_answer(answer);
  if (!ids) return agent_error("agent refused to list its identities");
  return std::move(*ids);
}

// The descriptor stays open and owned, so its number cannot be reused while another thread still
// polls it.
void AgentConnection::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<AgentConnection> open_openssh_agent(const std::atomic<bool>* stop) {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (path == nullptr || *path == '\0') return agent_error("SSH_AUTH_SOCK is not set");
  return AgentConnection::open_socket(path, stop);
}

AgentConnection open_pageant(const std::atomic<bool>* stop) {
  const char* path = std::getenv(kPageantSocketEnv);
  if (path == nullptr || *path == '\0') {
    return AgentConnection(fmt::format("{} is not set", kPageantSocketEnv));
  }
  auto conn = AgentConnection::open_socket(path, stop);
  if (!conn.ok()) return AgentConnection(conn.error().message);
  return std::move(conn).value();
}

AgentConnection open_agent(const std::atomic<bool>* stop) {
  auto openssh = open_openssh_agent(stop);
  if (openssh.ok()) return std::move(openssh).value();
  return open_pageant(stop);
}

}  // namespace vorn
