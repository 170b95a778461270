#pragma once
// Plain TCP on loopback for the forward tests: a blocking client with a read
// deadline, and a target server that answers each connection in a fixed way.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

/// A connected client socket; closed with the object. Reads give up after 30 s.
class TcpClient {
 public:
  TcpClient(const std::string& address, std::uint16_t port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  /// The client's own port (what the forward reports as its address).
  std::uint16_t local_port() const;
  bool send(const std::string& bytes);
  /// Shuts down the sending half (the peer reads its end).
  void shutdown_send();
  /// Exactly n bytes, or fewer when the stream ends first.
  std::string read_exact(std::size_t n);
  /// Everything until the peer ends its sending half (or the deadline).
  std::string read_to_end();

 private:
  int fd_ = -1;
};

/// A target on loopback. `kEchoAfterEof` reads until the client's end, then sends
/// "got:" and what it read and closes; `kHttp` reads a request head and sends
/// kHttpReply.
class TcpTarget {
 public:
  enum class Kind { kEchoAfterEof, kHttp };
  static constexpr const char* kHttpReply =
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n";

  explicit TcpTarget(Kind kind, std::string address = "127.0.0.1");
  ~TcpTarget();
  TcpTarget(const TcpTarget&) = delete;
  TcpTarget& operator=(const TcpTarget&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve(int fd);
  Kind kind_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vorn::test
