#pragma once
// A TCP relay on loopback between a client and a target that a test can pause
// (bytes stop flowing both ways while the connections stay open) or cut.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

class Relay {
 public:
  /// The way bytes go: from clients to the target, or from the target to clients.
  enum class Way { kUp, kDown };

  Relay(std::string target_address, std::uint16_t target_port,
        std::string listen_address = "127.0.0.1");
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const std::string& address() const { return listen_address_; }
  std::uint16_t port() const { return port_; }

  /// Stops forwarding: nothing is read from either side until `resume`. Returns
  /// once the relay has stopped, so nothing sent after it is forwarded.
  void pause();
  /// Lets bytes flow again both ways without a limit: ends a pause and the holds
  /// of `advance_until` and of the `hold_*_after` calls.
  void resume();
  /// Closes every relayed connection (new ones are still accepted). Returns once they
  /// are closed, so a connection made after it is relayed as usual.
  void cut();
  /// Closes each connection relayed now the moment its client next sends
  /// something, without relaying it: the client sees its connection up until it
  /// makes a request and learns of the close only through that request.
  /// Connections accepted later are relayed as usual.
  void cut_at_next_request();
  /// Stops forwarding on each connection relayed now, both ways and for good,
  /// while it stays open (no reset, no close): a peer or path gone silent.
  /// Connections accepted later are relayed as usual. Returns once the relay
  /// thread has taken it in, so nothing sent after it is forwarded.
  void stall_current();
  /// stall_current for the connection accepted last alone; the others flow on: one
  /// of a client's several connections gone silent.
  void stall_newest();
  /// Relays `reads` more reads from clients to the target, then holds back what
  /// clients send while the target's replies keep flowing (a request that
  /// never reaches the server). `holding` turns true once something is held.
  void hold_upstream_after(int reads);
  bool holding() const { return holding_.load(); }
  /// Relays `bytes` more bytes from the target to clients, then holds back what the
  /// target sends while clients' bytes keep flowing: a reply that stops part-way.
  void hold_downstream_after(std::uint64_t bytes);
  /// Relays bytes going `way` `step` at a time, the next step only once the last has
  /// gone through, until `reached()` holds; then holds back what goes that way (the
  /// other way flows on) until `resume`. A transfer that way is held within a step of
  /// where `reached()` first held, however slow the test is to see it, so a fault made
  /// next comes while the transfer is under way. False when `reached()` did not hold
  /// and nothing went that way for 180 s; that way is then let go without a limit.
  bool advance_until(Way way, std::uint64_t step, const std::function<bool()>& reached);
  /// Sends `text` to each client accepted from now on before anything of the target's
  /// (a notice a server prints before its version line).
  void greet_with(std::string text);
  int connections() const { return accepted_.load(); }
  /// Bytes relayed from the target to clients so far: how far a reply has come.
  std::uint64_t relayed_down() const { return down_bytes_.load(); }
  /// Bytes relayed from clients to the target so far.
  std::uint64_t relayed_up() const { return up_bytes_.load(); }

 private:
  struct Pair {
    int a;
    int b;
    bool cut_at_request = false;
    bool stalled = false;
  };
  void run();
  void wake();
  std::string target_address_;
  std::uint16_t target_port_;
  std::string listen_address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> paused_{false}, cut_{false}, stop_{false};
  std::atomic<bool> cut_at_request_{false};
  std::atomic<bool> stall_current_{false};
  std::atomic<bool> stall_newest_{false};
  std::atomic<bool> pause_seen_{false};  // the relay thread's view of paused_
  std::atomic<int> accepted_{0};
  std::atomic<std::uint64_t> down_bytes_{0};
  std::atomic<std::uint64_t> up_bytes_{0};
  std::atomic<int> upstream_budget_{-1};          // reads from clients still relayed; -1: no limit
  std::atomic<std::int64_t> upstream_bytes_{-1};  // bytes to the target still relayed; -1: no limit
  std::atomic<std::int64_t> downstream_budget_{-1};  // bytes to clients still relayed; -1: no limit
  std::atomic<bool> holding_{false};
  std::vector<Pair> pairs_;  // touched by the relay thread only
  std::mutex greeting_mutex_;  // held for one copy or replacement
  std::string greeting_;
  std::thread thread_;
};

}  // namespace vorn::test
