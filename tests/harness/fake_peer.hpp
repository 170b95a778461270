#pragma once
// In-process fake servers on loopback for the failure diagnosis tests: each
// accepts TCP connections on a free port and misbehaves in one fixed way.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/net_util.hpp"

namespace vorn::test {

class FakePeer {
 public:
  enum class Kind {
    kSilent,           // accepts and never sends a byte
    kCloseAtOnce,      // accepts and closes
    kResetOnRelease,   // accepts, and resets it (a close with a zero linger) once released
    kHttpReply,        // answers the first line with an HTTP error and closes
    kSshOnly,          // sends "SSH" and closes
    kBannerThenStall,  // sends an SSH identification line, then nothing
    kSendThenClose,    // sends `payload` and closes
    kAnswerOnRelease,  // answers the first line with `payload` once released, and closes
    kBannerOnRelease,  // answers the first line with an SSH identification line once
                       // released, and closes once the client sends more
    kRefused,          // nothing listens on the port, held for the peer's life
  };

  /// `port` 0 picks a free one.
  explicit FakePeer(Kind kind, std::string payload = {}, std::string address = "127.0.0.1",
                    std::uint16_t port = 0);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  /// Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  /// k*OnRelease: lets the connection accepted (or the next one) have its answer (or
  /// its reset).
  void release();
  /// Closes the connections kept open so far (silent, stalled): their clients see the
  /// end of the stream. Later ones are kept as before.
  void close_held();

  static constexpr const char* kHttpResponse =
      "HTTP/1.1 400 Bad Request\r\nServer: fake\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  static constexpr const char* kBanner = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";

 private:
  void run();
  // False when the peer is going before it was released.
  bool wait_release();
  // Until `fd` has something to read (or its end); false when the peer is going first.
  bool wait_readable(int fd);
  Kind kind_;
  std::string payload_;
  std::string address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int release_[2] = {-1, -1};  // k*OnRelease: a byte per connection to answer
  std::atomic<int> accepted_{0};
  std::mutex held_mutex_;                 // held for one change of held_
  std::vector<int> held_;                 // connections kept open (silent, stalled)
  std::optional<RefusingPort> refusing_;  // kRefused: the port, kept from other servers
  std::thread thread_;
};

}  // namespace vorn::test
