#pragma once
// The tasks behind held forwards: the listener of a local or dynamic forward and
// its accept loop, one task per carried connection (with the SOCKS negotiation of
// a dynamic one), and the remote listener with its supervisor. Included only by
// the forward .cpp files and their tests: it brings in Asio's TCP types.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/ipc/forward_records.hpp"
#include "core/result.hpp"
#include "engine/forward/forward.hpp"
#include "engine/forward/forward_table.hpp"
#include "engine/ssh/channel.hpp"

namespace vorn {

class Pool;

/// The text of a system error as failure texts carry it ("... (os error N)").
std::string io_error_text(const std::error_code& ec);

/// "1.2.3.4:5" or "[::1]:5": how failure texts name a client.
std::string client_text(const asio::ip::tcp::endpoint& client);

/// Starts `body` on a strand of its own, with the abort as a terminal cancellation
/// posted to that strand and the done flag set when the body returns.
ForwardTask spawn_forward_task(asio::any_io_executor ex,
                               std::function<asio::awaitable<void>()> body);

/// The listeners of a local or dynamic forward: one, or two for "*".
struct ForwardListeners {
  std::vector<asio::ip::tcp::acceptor> acceptors;
};

/// Listeners on bind_addr:bind_port: "*" is every address of both families
/// (0.0.0.0 and [::], the IPv6 one IPv6 only; those that bind, the first one's port
/// for the second when 0 was asked), an IP literal is used as it is, a name goes
/// through the resolver (first address that binds). An empty address binds
/// 127.0.0.1: a listener leaves loopback only when asked by name. SO_REUSEADDR,
/// backlog 128. Failure: IO "bind {}:{}: {}".
asio::awaitable<Result<ForwardListeners>> bind_forward_listeners(asio::any_io_executor ex,
                                                                 std::string bind_addr,
                                                                 std::uint16_t bind_port);

/// "0.0.0.0:5" or "[::]:5": the address a listener is bound to.
std::string listening_text(const asio::ip::tcp::acceptor& listener);

/// Accepts until the listener is closed or the task is aborted; each connection gets
/// a `forward_connection` task of its own, on a strand of the listener's executor,
/// that nobody waits for. An accept that fails otherwise (no descriptors or memory
/// for a moment, a client gone before it was taken) is noted in `stats` and tried
/// again after a pause; `log` gets a line once accepting works again.
asio::awaitable<void> forward_accept_loop(asio::ip::tcp::acceptor listener, std::string host,
                                          Spec spec, std::shared_ptr<ForwardStats> stats,
                                          std::shared_ptr<Pool> pool, ForwardLog log);
/// One forward_accept_loop per listener, until all have ended.
asio::awaitable<void> forward_accept_loops(ForwardListeners listeners, std::string host, Spec spec,
                                           std::shared_ptr<ForwardStats> stats,
                                           std::shared_ptr<Pool> pool, ForwardLog log);

/// Carries one accepted connection (after SOCKS for a dynamic forward); a failure
/// before the copy is recorded in `stats`.
asio::awaitable<void> forward_connection(asio::ip::tcp::socket stream,
                                         asio::ip::tcp::endpoint client, std::string host,
                                         Spec spec, std::shared_ptr<ForwardStats> stats,
                                         std::shared_ptr<Pool> pool);

/// A direct-tcpip channel to target_host:target_port on the host's pooled
/// connection, opened for `client`. Failure: the pool's error, or REMOTE
/// "{} could not connect to {}:{}: {}".
asio::awaitable<Result<Channel>> open_direct_channel(Pool& pool, std::string host,
                                                     std::string target_host,
                                                     std::uint16_t target_port,
                                                     asio::ip::tcp::endpoint client);

/// What a SOCKS client asked for.
struct SocksRequest {
  std::string host;
  std::uint16_t port = 0;
  bool socks4 = false;
};

/// Reads the client's greeting and request, writing the method reply and the
/// rejections; the error's message names the client.
asio::awaitable<Result<SocksRequest>> socks_handshake(asio::ip::tcp::socket& stream,
                                                      const asio::ip::tcp::endpoint& client);
/// The success or refusal reply of the request's version. Failure:
/// "socks client {}: {}" with the write's error text.
asio::awaitable<Result<void>> socks_reply(asio::ip::tcp::socket& stream,
                                          const asio::ip::tcp::endpoint& client, bool socks4,
                                          bool granted);

/// The back-off after one more failed attempt: doubled, at most the ceiling.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       const RemoteForwardTiming& timing);

/// A listener the server granted, and the connection that carries it.
struct GrantedListener {
  std::uint32_t port = 0;
  std::shared_ptr<SshConn> conn;
};

/// Asks the server for the listener and enters its route. A pooled connection that
/// stalls under the request is given up and the request goes to a fresh one, once.
/// Failure: REMOTE "server refused remote forward: {}" with its hint when the server
/// said no; CONNECT "remote forward {bind_addr}:{bind_port}: the connection to {host}
/// was lost ({cause})" with the hint to check the host when the connection ended or
/// stalled; the pool's error when no fresh connection could be made; or cancelled.
asio::awaitable<Result<GrantedListener>> request_remote_listener(std::shared_ptr<SshConn> conn,
                                                                 const Spec& spec);

/// Removes the forward's route from `conn` and asks the server to stop listening. A
/// refusal or a connection already gone count as done (none); a connection that
/// stalls under the request is given up, and the text says the listener goes with it.
asio::awaitable<std::optional<std::string>> withdraw_remote_listener(std::shared_ptr<SshConn> conn,
                                                                     Spec spec);

/// Keeps a remote forward's listener up: checks the slot's connection and, once it
/// is gone, asks again on a fresh pooled connection with a growing back-off.
asio::awaitable<void> supervise_remote_forward(std::shared_ptr<Pool> pool, std::string host,
                                               Spec spec, std::shared_ptr<ForwardStats> stats,
                                               std::shared_ptr<ForwardSlot> slot,
                                               RemoteForwardTiming timing);

}  // namespace vorn
