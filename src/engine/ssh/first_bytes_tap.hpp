#pragma once
// The first bytes a server sends over direct TCP, exactly as libssh reads them,
// for the diagnosis of a failed handshake. libssh reads its descriptor itself, and
// bytes (and a close) that arrive while one of its calls runs are read before
// anyone else could look at them. So until the first `kMaxBytes` have come or the
// stream has ended, libssh's descriptor number names one end of a socketpair that
// is only ever given bytes already recorded; then the TCP socket takes the number
// back, and libssh reads it directly from there on.

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "os/unique_fd.hpp"

namespace vorn {

class FirstBytesTap {
 public:
  static constexpr std::size_t kMaxBytes = 64;

  /// Moves the TCP socket at descriptor number `fd` aside and puts a socketpair end
  /// at that number. What libssh is given through it is appended to `record`.
  static Result<std::unique_ptr<FirstBytesTap>> insert(int fd, std::string* record);
  /// Gives the number back to the TCP socket. Only while the number still names the
  /// socketpair end (the caller knows: libssh still holds it); dropping the tap
  /// without it leaves the number alone and closes the tap's own descriptors.
  void give_back();
  FirstBytesTap(const FirstBytesTap&) = delete;
  FirstBytesTap& operator=(const FirstBytesTap&) = delete;

  /// Between two libssh calls, `consumed` being the bytes libssh has read so far:
  /// sends on what libssh wrote; then, once libssh has read everything it was
  /// given, gives it (and records) what the server sent next. True once the record
  /// is complete (`kMaxBytes`, or all that came before the end of the stream),
  /// libssh has read all of it and nothing it wrote waits here: the tap can go.
  bool step(std::uint64_t consumed);
  /// libssh was given bytes it has not read: no readiness of the TCP socket will
  /// announce them, so its next call must come without waiting.
  bool unread(std::uint64_t consumed) const { return consumed < given_; }
  /// What libssh wrote waits for room in the TCP socket.
  bool writing() const { return !upstream_.empty(); }

 private:
  FirstBytesTap(int fd, os::UniqueFd tcp, os::UniqueFd libssh_end, os::UniqueFd our_end,
                std::string* record);
  void send_up();
  void give_down();

  int fd_;                   // libssh's descriptor number
  os::UniqueFd tcp_;         // the TCP socket while the number is the socketpair's
  os::UniqueFd libssh_end_;  // libssh's end, also under a number of the tap's own
  os::UniqueFd our_end_;
  std::string* record_;
  std::uint64_t given_ = 0;  // bytes given to libssh (each of them recorded)
  bool ended_ = false;       // the stream ended or failed: nothing more to record
  bool up_broken_ = false;   // the TCP socket refused a write: what libssh writes is dropped
  std::string upstream_;     // what libssh wrote and the TCP socket has not taken yet
};

}  // namespace vorn
