#pragma once
// The libssh side of channels, for code inside engine/ssh only.

#include <libssh/callbacks.h>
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

/// What has arrived for one channel, counted by libssh's channel callbacks as
/// packets are handled (on the strand). The data callback consumes nothing: the
/// bytes stay in the channel's buffers for the readers. A reader or exit waiter
/// woken by bytes that were not for it compares these counts with the ones it
/// last saw instead of asking libssh, which polls the socket whenever the stream
/// asked for is empty.
struct ChannelArrivals {
  ssh_channel_callbacks_struct callbacks{};
  std::uint64_t data[2] = {0, 0};  // packets of stdout, of stderr
  std::uint64_t events = 0;        // EOF, close, exit status, exit signal
};

/// The libssh side of a `Channel`. Made on the session's strand; released there
/// when the last `Channel` handle goes.
struct ChannelState {
  ChannelState(std::shared_ptr<SshSession> s, ssh_channel c);
  ~ChannelState();
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  /// A value that changes whenever a read of `stream` (0 stdout, 1 stderr; -1
  /// for none: the exit state) could give another answer than last time.
  /// On the strand; no traffic.
  std::uint64_t arrival_mark(int stream) const;

  std::shared_ptr<SshSession> session;
  ssh_channel channel = nullptr;
  std::shared_ptr<ChannelArrivals> arrivals;  // outlives the state until the channel is freed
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
