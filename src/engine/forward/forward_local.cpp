// The listener of a local or dynamic forward, its accept loop and the task that
// carries one accepted connection over a direct-tcpip channel.

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/lasting_strand_impl.hpp"
#include "core/async/race_impl.hpp"
#include "core/async/sleep.hpp"
#include "engine/forward/forward_tasks.hpp"
#include "engine/ssh/channel_pump_impl.hpp"
#include "engine/ssh/pool.hpp"

namespace vorn {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kListenBacklog = 128;
// Between two accepts that failed for want of descriptors or memory: short enough
// that a queued client hardly notices, long enough not to spin while it lasts.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Open, SO_REUSEADDR, bind, listen. Without the reuse option Linux keeps a stopped
// forward's port unbindable for about a minute (TIME_WAIT); a second live listener
// on the same address and port is refused all the same.
// `v6_only`: an IPv6 listener beside an IPv4 one on the same port, which it would
// otherwise cover (and so fail to bind).
std::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& at,
                              bool v6_only = false) {
  std::error_code ec;
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && v6_only) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::string client_text(const tcp::endpoint& client) {
  if (client.address().is_v6()) {
    return fmt::format("[{}]:{}", client.address().to_string(), client.port());
  }
  return fmt::format("{}:{}", client.address().to_string(), client.port());
}

ForwardTask spawn_forward_task(asio::any_io_executor ex,
                               std::function<asio::awaitable<void>()> body) {
  auto strand = make_lasting_strand(ex);
  auto signal = std::make_shared<asio::cancellation_signal>();
  ForwardTask task;
  auto done = task.done;
  // The body is started by a wrapper so that `body` itself lives in the frame.
  auto run = [](std::function<asio::awaitable<void>()> f) -> asio::awaitable<void> {
    co_await f();
  };
  asio::co_spawn(strand, run(std::move(body)),
                 asio::bind_cancellation_slot(
                     signal->slot(), [done, signal](std::exception_ptr) { done->store(true); }));
  task.abort = [strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  return task;
}

asio::awaitable<Result<ForwardListeners>> bind_forward_listeners(asio::any_io_executor ex,
                                                                 std::string bind_addr,
                                                                 std::uint16_t bind_port) {
  ForwardListeners out;
  const std::string where = bind_addr.empty() ? "127.0.0.1" : bind_addr;
  auto fail = [&](const std::string& text) {
    return Error::io(fmt::format("bind {}:{}: {}", bind_addr, bind_port, text));
  };
  if (where == "*") {
    // Every address of both families, as OpenSSH binds "*": one listener each, the
    // IPv6 one limited to IPv6, and the port the first one got for the second.
    std::string last;
    std::uint16_t port = bind_port;
    for (const auto& any : {tcp::endpoint(asio::ip::address_v4::any(), 0),
                            tcp::endpoint(asio::ip::address_v6::any(), 0)}) {
      tcp::acceptor acceptor(ex);
      std::error_code ec =
          open_listener(acceptor, tcp::endpoint(any.address(), port), any.address().is_v6());
      if (ec) {
        last = io_error_text(ec);
        continue;
      }
      if (port == 0) port = acceptor.local_endpoint(ec).port();
      out.acceptors.push_back(std::move(acceptor));
    }
    if (out.acceptors.empty()) co_return fail(last);
    co_return out;
  }
  tcp::acceptor acceptor(ex);
  std::error_code parse_ec;
  asio::ip::address literal = asio::ip::make_address(where, parse_ec);
  if (!parse_ec) {
    std::error_code ec = open_listener(acceptor, tcp::endpoint(literal, bind_port));
    if (ec) co_return fail(io_error_text(ec));
    out.acceptors.push_back(std::move(acceptor));
    co_return out;
  }
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(where, std::to_string(bind_port), kAsTuple);
  if (rec || found.empty()) co_return fail("could not resolve to any address");
  std::string last;
  for (const auto& entry : found) {
    std::error_code ec = open_listener(acceptor, entry.endpoint());
    if (!ec) {
      out.acceptors.push_back(std::move(acceptor));
      co_return out;
    }
    last = io_error_text(ec);
  }
  co_return fail(last);
}

std::string listening_text(const tcp::acceptor& listener) {
  std::error_code ec;
  const tcp::endpoint at = listener.local_endpoint(ec);
  return ec ? std::string("?") : client_text(at);
}

bool listener_gone(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

asio::awaitable<void> forward_accept_loop(tcp::acceptor listener, std::string host, Spec spec,
                                          std::shared_ptr<ForwardStats> stats,
                                          std::shared_ptr<Pool> pool, ForwardLog log) {
  auto ex = listener.get_executor();
  const std::string where = listening_text(listener);
  // A run of accept errors: the first one's text, how many, since when.
  std::optional<std::string> failing;
  std::uint64_t failed = 0;
  Clock::time_point failing_since;
  for (;;) {
    // Each connection gets a strand of its own beside the loop's.
    auto [ec, stream] = co_await listener.async_accept(make_lasting_strand(ex), kAsTuple);
    if (ec) {
      if (listener_gone(ec)) break;  // closed, or the forward's abort
      // No descriptors or buffers for a moment, or a client gone before it was
      // taken: the connections still queued are taken once the moment has passed.
      if (!failing) {
        failing = fmt::format("accept on {}: {}", where, io_error_text(ec));
        failing_since = Clock::now();
        stats->note(*failing);
      }
      ++failed;
      if (!co_await sleep_for(kAcceptRetryPause)) break;
      continue;
    }
    if (failing) {
      // Written now that there are descriptors to write it with again.
      if (log) {
        log(fmt::format(
            "forward {}: {} ({} failed in {} ms); accepting again", forward_description(host, spec),
            *failing, failed,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failing_since)
                .count()));
      }
      failing.reset();
      failed = 0;
    }
    stats->connections.fetch_add(1);
    std::error_code ignored;
    tcp::endpoint client = stream.remote_endpoint(ignored);
    auto stream_ex = stream.get_executor();
    asio::co_spawn(stream_ex,
                   forward_connection(std::move(stream), client, host, spec, stats, pool),
                   asio::detached);
  }
  std::error_code ignored;
  listener.close(ignored);
}

asio::awaitable<void> forward_accept_loops(ForwardListeners listeners, std::string host, Spec spec,
                                           std::shared_ptr<ForwardStats> stats,
                                           std::shared_ptr<Pool> pool, ForwardLog log) {
  if (listeners.acceptors.size() == 1) {
    co_await forward_accept_loop(std::move(listeners.acceptors[0]), host, spec, stats, pool, log);
    co_return;
  }
  auto first = forward_accept_loop(std::move(listeners.acceptors[0]), host, spec, stats, pool, log);
  auto second =
      forward_accept_loop(std::move(listeners.acceptors[1]), host, spec, stats, pool, log);
  auto both = join_all(std::move(first), std::move(second));
  co_await std::move(both);
}

asio::awaitable<Result<Channel>> open_direct_channel(Pool& pool, std::string host,
                                                     std::string target_host,
                                                     std::uint16_t target_port,
                                                     tcp::endpoint client) {
  std::string alias = host;
  VORN_CO_ASSIGN(PooledConn conn, co_await pool.get(std::move(alias)));
  auto opened = co_await conn->open_direct_tcpip(target_host, target_port,
                                                 client.address().to_string(), client.port());
  if (!opened.ok()) {
    co_return make_error(ErrorCode::kRemote, "{} could not connect to {}:{}: {}", host, target_host,
                         target_port, opened.error());
  }
  co_return std::move(opened).value();
}

asio::awaitable<void> forward_connection(tcp::socket stream, tcp::endpoint client, std::string host,
                                         Spec spec, std::shared_ptr<ForwardStats> stats,
                                         std::shared_ptr<Pool> pool) {
  Result<Channel> channel = Error::internal("no channel");
  if (spec.kind == ForwardKind::kDynamic) {
    auto request = co_await socks_handshake(stream, client);
    if (!request.ok()) {
      stats->record_failure(request.error().message);
      co_return;  // the stream closes with the task
    }
    channel = co_await open_direct_channel(*pool, host, request->host, request->port, client);
    auto replied = co_await socks_reply(stream, client, request->socks4, channel.ok());
    if (channel.ok() && !replied.ok()) {
      stats->record_failure(replied.error().message);
      co_return;
    }
  } else {
    channel = co_await open_direct_channel(*pool, host, spec.target_host, spec.target_port, client);
  }
  if (!channel.ok()) {
    stats->record_failure(channel.error().message);
    co_return;
  }
  // Once the channel is open the connection counts as carried, whatever the copy says.
  (void)co_await copy_both_ways(stream, *channel);
  std::error_code ignored;
  stream.close(ignored);
}

}  // namespace vorn
