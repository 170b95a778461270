#pragma once
// Channels the server opens for remote forwards (forwarded-tcpip): matched to
// a route of the connection, counted, and pumped to the route's local target.

#include <memory>
#include <optional>
#include <string>

#include "engine/ssh/routes.hpp"

namespace vorn {

class SshSession;

/// The route for a channel the server reports as opened on address:port: the
/// exact key first, else the first route on that port whatever its address.
std::optional<std::pair<RouteKey, RouteTarget>> match_route(RemoteRoutes& routes,
                                                            const std::string& address,
                                                            std::uint32_t port);

/// Makes the session accept forwarded-tcpip channels that match a route (and
/// refuse the rest), each served by a task of its own. Call on the strand.
void install_forwarded_handler(SshSession& session, std::shared_ptr<RemoteRoutes> routes,
                               std::shared_ptr<RouteStatsTable> stats);

}  // namespace vorn
