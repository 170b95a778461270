#pragma once
// How the bytes of a new connection travel: a direct-tcpip channel through the
// jump host's connection (pumped to one end of a socketpair), the host's
// ProxyCommand, or — when neither applies — a TCP connection the caller makes.
// libssh always gets a plain descriptor.

#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "engine/ssh/connection.hpp"
#include "engine/ssh/proxy_command.hpp"
#include "os/unique_fd.hpp"

namespace vorn {

struct Transport {
  os::UniqueFd fd;                      // libssh's end
  std::shared_ptr<void> keeper;         // the pump or the child; the transport ends with it
  std::shared_ptr<ProxyOutput> output;  // ProxyCommand only
  bool direct = false;                  // a TCP connection to the host itself
};

/// A jump connection wins over the host's ProxyCommand; with neither, none
/// (the caller connects TCP to the host's `host` and `port`). Errors: CONNECT
/// "jump via '{}' to {}:{} failed: {}" (no hint), or the ProxyCommand's.
asio::awaitable<Result<std::optional<Transport>>> open_transport(const Host& host, PooledConn jump);

/// open_transport's transport, else a TCP connection to the host's `host` and
/// `port` (then `direct`; TCP_NODELAY when `nodelay`). Errors: open_transport's,
/// or the TCP failure as tcp_connect_error words it.
asio::awaitable<Result<Transport>> connect_transport(
    const Host& host, PooledConn jump, bool nodelay,
    const std::function<void()>& before_connect_check = nullptr);

/// A TCP connection to host:port, each resolved address tried in turn; the
/// error of the resolution or of the last address tried. A connection the server
/// accepted and reset before its outcome was read counts as made: its end is the
/// handshake's to find, as when the reset comes a moment later. `before_check` runs
/// just before an outcome is read (tests).
asio::awaitable<Result<os::UniqueFd, std::error_code>> tcp_connect(
    const std::string& host, std::uint16_t port, bool nodelay,
    const std::function<void()>& before_check = nullptr);

/// The socketpair end that carries a channel's bytes: the channel is pumped to
/// the other end until either side ends or the returned keeper is dropped.
Result<Transport> pump_channel(Channel channel, asio::any_io_executor ex);

}  // namespace vorn
