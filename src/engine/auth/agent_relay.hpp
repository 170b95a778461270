#pragma once
// The agent socket handed to the SSH library during agent authentication. It
// shows the library one identity of the real agent at a time, so that vorn
// decides how many are offered and records each offer, and forwards the
// library's sign requests for that identity to the real agent. The library
// talks to an agent socket with blocking I/O, waiting without a limit, so the
// relay is served by a thread of its own, and the library calls that talk to
// it run on a second one: an agent that asks its user to confirm must not
// hold an async worker that other connections share.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "engine/auth/agent_protocol.hpp"

namespace vorn {

class AgentRelay {
 public:
  AgentRelay();
  ~AgentRelay();
  AgentRelay(const AgentRelay&) = delete;
  AgentRelay& operator=(const AgentRelay&) = delete;

  /// Opens the OpenSSH agent (else Pageant's stand-in) and lists its
  /// identities on the relay's thread, which then serves the library's end.
  /// Call once. Errors: the agent could not be reached or refused the list.
  asio::awaitable<Result<std::vector<AgentIdentity>>> start();

  /// The library's end of the socket pair; the caller takes ownership (the
  /// library closes it with its session). -1 after the first call.
  int take_library_fd();

  /// Runs `call` (a library call that may talk to the relay) on a thread of the
  /// relay's own and returns its answer. Cancelling the wait (the login's time
  /// limit) ends the relay at once: the call then fails and returns, and the
  /// wait ends only after it has (the session is the caller's again).
  asio::awaitable<int> call(std::function<int()> fn);

  /// The identity (index into the list `start` returned) that the next
  /// identity request shows, as its plain public key for a certificate.
  void show(std::size_t index);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread caller_;  // runs `call`s, one at a time
};

}  // namespace vorn
