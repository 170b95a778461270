#pragma once
// The libssh side of channels, for code inside engine/ssh only.

#include <libssh/libssh.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "engine/ssh/channel.hpp"

namespace vorn {

class SshSession;

/// The libssh side of a `Channel`. Released on the session's strand when the
/// last `Channel` handle goes.
struct ChannelState {
  ChannelState(std::shared_ptr<SshSession> s, ssh_channel c) : session(std::move(s)), channel(c) {}
  ~ChannelState();
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  std::shared_ptr<SshSession> session;
  ssh_channel channel = nullptr;
  std::atomic<bool> eof_seen{false};
};

struct DirectTcpipTarget {
  std::string host;
  std::uint32_t port = 0;
  std::string originator = "127.0.0.1";  // the client the channel is opened for
  std::uint32_t originator_port = 0;
};

/// Opens a session channel, or a direct-tcpip channel to `target` with the
/// originator "127.0.0.1" port 0. Failure: the library's text alone. A caller
/// that gives up before the server answered leaves the channel parked, so it
/// is closed when confirmed and only freed when refused.
asio::awaitable<Result<Channel, std::string>> open_channel_on(
    std::shared_ptr<SshSession> session, std::optional<DirectTcpipTarget> target);

}  // namespace vorn
