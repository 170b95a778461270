#include "engine/ssh/transport.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/ssh/channel_pump_impl.hpp"
#include "engine/ssh/diagnosis.hpp"
#include "core/async/lasting_strand_impl.hpp"

namespace vorn {
namespace {

// The pump of one jump channel: both directions run on one strand and stop
// when the keeper (owned by the next hop's session) goes.
struct ChannelPump : std::enable_shared_from_this<ChannelPump> {
  ChannelPump(asio::strand<asio::any_io_executor> s, Channel c, int fd)
      : strand(s), channel(std::move(c)), socket(s, fd) {}

  asio::strand<asio::any_io_executor> strand;
  Channel channel;
  asio::posix::stream_descriptor socket;
  asio::cancellation_signal stop_up, stop_down;

  // libssh -> channel
  asio::awaitable<void> up() {
    auto self = shared_from_this();
    co_await pump_stream_to_channel(socket, channel);
  }

  // channel -> libssh
  asio::awaitable<void> down() {
    auto self = shared_from_this();
    (void)co_await pump_channel_to_stream(channel, socket);
    // The far side ended: libssh reads the end of its stream.
    ::shutdown(socket.native_handle(), SHUT_WR);
  }
};

struct PumpKeeper {
  explicit PumpKeeper(std::shared_ptr<ChannelPump> p) : pump(std::move(p)) {}
  PumpKeeper(const PumpKeeper&) = delete;
  PumpKeeper& operator=(const PumpKeeper&) = delete;
  std::shared_ptr<ChannelPump> pump;
  ~PumpKeeper() {
    asio::post(pump->strand, [p = pump] {
      p->stop_up.emit(asio::cancellation_type::terminal);
      p->stop_down.emit(asio::cancellation_type::terminal);
    });
  }
};

// In Asio's own category, as its connect reported them.
std::error_code errno_code(int e) { return std::error_code(e, asio::error::get_system_category()); }

// A non-blocking connect whose outcome is read once the socket is writable. A server
// may accept and reset at once; when its reset came before the outcome was read, the
// outcome is that reset (ECONNRESET; a connect the server refused reads ECONNREFUSED).
// That connection was made, and it is taken as made: the handshake then meets its
// end, as it does when the reset comes a moment later, and both get one diagnosis.
asio::awaitable<std::error_code> connect_one(asio::ip::tcp::socket& socket,
                                             const asio::ip::tcp::endpoint& at,
                                             const std::function<void()>& before_check) {
  std::error_code ec;
  socket.open(at.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(socket.native_handle(), at.data(), static_cast<socklen_t>(at.size())) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) co_return errno_code(errno);
    auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    if (wec) co_return wec;
  }
  if (before_check) before_check();
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
    co_return errno_code(errno);
  }
  if (error == ECONNRESET) co_return std::error_code();
  co_return error != 0 ? errno_code(error) : std::error_code();
}

}  // namespace

asio::awaitable<Result<os::UniqueFd, std::error_code>> tcp_connect(
    const std::string& host, std::uint16_t port, bool nodelay,
    const std::function<void()>& before_check) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::error_code literal_ec;
  const asio::ip::address literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    // An address needs no lookup: the resolver would hand it to its own thread
    // and back, and the C library would read its configuration, for nothing.
    endpoints.emplace_back(literal, port);
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, resolved] = co_await resolver.async_resolve(
        host, std::to_string(port), asio::experimental::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
  }
  std::error_code last = std::make_error_code(std::errc::invalid_argument);
  for (const auto& endpoint : endpoints) {
    asio::ip::tcp::socket socket(ex);
    const std::error_code cec = co_await connect_one(socket, endpoint, before_check);
    if (!cec) {
      std::error_code ignored;
      if (nodelay) socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return os::UniqueFd(socket.release());
    }
    last = cec;
    if (cec == asio::error::operation_aborted) break;
  }
  co_return last;
}

Result<Transport> pump_channel(Channel channel, asio::any_io_executor ex) {
  std::error_code ec;
  os::FdPair sp = os::make_socketpair(ec);
  if (ec) return Error::from_io(ec.value());
  auto strand = make_lasting_strand(ex);
  auto pump = std::make_shared<ChannelPump>(strand, std::move(channel), sp.second.release());
  asio::co_spawn(strand, pump->up(),
                 asio::bind_cancellation_slot(pump->stop_up.slot(), asio::detached));
  asio::co_spawn(strand, pump->down(),
                 asio::bind_cancellation_slot(pump->stop_down.slot(), asio::detached));
  auto keeper = std::make_shared<PumpKeeper>(pump);
  return Transport{std::move(sp.first), std::move(keeper), nullptr};
}

asio::awaitable<Result<std::optional<Transport>>> open_transport(const Host& host,
                                                                 PooledConn jump) {
  auto ex = co_await asio::this_coro::executor;
  if (jump) {
    auto ch = co_await jump->open_direct_tcpip(host.host, host.port);
    if (!ch.ok()) {
      co_return make_error(ErrorCode::kConnect, "jump via '{}' to {}:{} failed: {}", jump->alias,
                           host.host, host.port, ch.error());
    }
    VORN_CO_ASSIGN(Transport t, pump_channel(std::move(ch).value(), ex));
    co_return std::optional<Transport>(std::move(t));
  }
  if (host.proxy_command) {
    VORN_CO_ASSIGN(ProxyTransport p, spawn_proxy_command(*host.proxy_command, host, ex));
    Transport t{std::move(p.fd), std::move(p.keeper), std::move(p.output), false};
    co_return std::optional<Transport>(std::move(t));
  }
  co_return std::optional<Transport>();
}

asio::awaitable<Result<Transport>> connect_transport(
    const Host& host, PooledConn jump, bool nodelay,
    const std::function<void()>& before_connect_check) {
  VORN_CO_ASSIGN(auto transport, co_await open_transport(host, jump));
  if (transport) co_return std::move(*transport);
  auto tcp = co_await tcp_connect(host.host, host.port, nodelay, before_connect_check);
  if (!tcp.ok()) co_return tcp_connect_error(tcp.error(), host);
  co_return Transport{std::move(tcp).value(), nullptr, nullptr, true};
}

}  // namespace vorn
