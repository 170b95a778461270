#include "engine/ssh/forwarded.hpp"

#include <sys/socket.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/lasting_strand_impl.hpp"
#include "engine/ssh/channel_access.hpp"
#include "engine/ssh/channel_pump_impl.hpp"
#include "engine/ssh/connection_actor.hpp"

namespace vorn {
namespace {

void record_failure(RouteStatsTable& stats, const RouteKey& key, std::string text) {
  std::lock_guard lock(stats.mutex);
  RouteStats& s = stats.stats[key];
  ++s.failures;
  s.last_error = std::move(text);
}

asio::awaitable<void> forwarded_tcpip_task(Channel channel, RouteKey key, RouteTarget target,
                                           std::shared_ptr<RouteStatsTable> stats) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(target.target_host, std::to_string(target.target_port),
                                      asio::experimental::as_tuple(asio::use_awaitable));
  std::string error_text = "could not resolve to any address";
  asio::ip::tcp::socket socket(ex);
  bool connected = false;
  if (!rec) {
    for (const auto& entry : endpoints) {
      std::error_code ignored;
      socket.close(ignored);
      auto [cec] = co_await socket.async_connect(entry.endpoint(),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (!cec) {
        connected = true;
        break;
      }
      error_text =
          cec.category() == asio::system_category() ? os_error_text(cec.value()) : cec.message();
    }
  }
  if (!connected) {
    record_failure(
        *stats, key,
        fmt::format("connect {}:{}: {}", target.target_host, target.target_port, error_text));
    (void)co_await channel.close();
    co_return;
  }
  (void)co_await copy_both_ways(socket, channel);
}

}  // namespace

std::optional<std::pair<RouteKey, RouteTarget>> match_route(RemoteRoutes& routes,
                                                            const std::string& address,
                                                            std::uint32_t port) {
  std::lock_guard lock(routes.mutex);
  RouteKey key{address, port};
  if (auto it = routes.routes.find(key); it != routes.routes.end()) return *it;
  for (const auto& entry : routes.routes) {
    if (entry.first.bind_port == port) return entry;
  }
  return std::nullopt;
}

void install_forwarded_handler(SshSession& session, std::shared_ptr<RemoteRoutes> routes,
                               std::shared_ptr<RouteStatsTable> stats) {
  std::weak_ptr<SshSession> weak = session.weak_from_this();
  session.set_forwarded_handler(
      [weak, routes, stats](ssh_session s, const char* address, int port) -> ssh_channel {
        auto self = weak.lock();
        if (!self || address == nullptr || port < 0) return nullptr;
        auto route = match_route(*routes, address, static_cast<std::uint32_t>(port));
        if (!route) return nullptr;  // no route: the channel is refused unused
        {
          std::lock_guard lock(stats->mutex);
          ++stats->stats[route->first].connections;
        }
        ssh_channel c = ssh_channel_new(s);
        if (c == nullptr) return nullptr;
        Channel channel(std::make_shared<ChannelState>(self, c));
        // A strand of its own: the copy's two directions cancel each other.
        asio::co_spawn(make_lasting_strand(self->strand()),
                       forwarded_tcpip_task(std::move(channel), route->first, route->second, stats),
                       asio::detached);
        return c;
      });
}

}  // namespace vorn
