#pragma once
// A blocking client of an SSH agent over a Unix socket: the OpenSSH agent at
// $SSH_AUTH_SOCK, or the second agent socket that stands in for Pageant.
// Every wait is bounded; callers keep it off the async workers.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "engine/auth/agent_protocol.hpp"

namespace vorn {

/// The environment variable that names Pageant's stand-in: a second agent
/// socket, asked only when the OpenSSH agent cannot be reached.
inline constexpr const char* kPageantSocketEnv = "VORN_PAGEANT_SOCK";

/// The pause before opening a busy agent socket again.
inline constexpr std::chrono::milliseconds kAgentBusyPause{50};

/// How long one request waits for the agent's answer. An agent that asks its
/// user to confirm a signature may take a while; a hung one must not hold
/// the authentication (and the library call waiting on it) for ever.
inline constexpr std::chrono::seconds kAgentReplyTimeout{15};

class AgentConnection {
 public:
  /// A connection whose every request fails with `error` (an agent that was
  /// not there).
  explicit AgentConnection(std::string error) : error_(std::move(error)) {}
  AgentConnection(AgentConnection&& other) noexcept;
  AgentConnection& operator=(AgentConnection&& other) noexcept;
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;
  ~AgentConnection();

  /// Connects to the agent socket at `path`. A socket whose backlog is full
  /// (busy) is tried again every 50 ms until `stop` is set.
  static Result<AgentConnection> open_socket(const std::string& path,
                                             const std::atomic<bool>* stop = nullptr);

  /// Takes over a connected socket.
  static AgentConnection adopt(int fd) { return AgentConnection(fd); }

  /// One request and its answer (both without the length frame).
  Result<std::string> request(std::string_view message);

  /// The agent's identity list, in its order.
  Result<std::vector<AgentIdentity>> list_identities();

  /// Unblocks a request waiting in another thread (it then fails).
  void shutdown();

  bool connected() const { return fd_ >= 0; }

 private:
  explicit AgentConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string error_;
};

/// The OpenSSH agent at $SSH_AUTH_SOCK; an error when it is unset, empty or
/// cannot be connected (busy sockets are retried).
Result<AgentConnection> open_openssh_agent(const std::atomic<bool>* stop = nullptr);

/// Pageant's stand-in. Opening never fails; without the agent the first
/// request does. A busy socket is retried until `stop` is set.
AgentConnection open_pageant(const std::atomic<bool>* stop = nullptr);

/// The OpenSSH agent when it can be reached, else Pageant's stand-in.
AgentConnection open_agent(const std::atomic<bool>* stop = nullptr);

}  // namespace vorn
