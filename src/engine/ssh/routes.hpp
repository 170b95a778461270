#pragma once
// The remote-forward routes of one connection and the counters of the
// channels the server opened for them. Each table is behind its own mutex,
// held for one lookup, insertion or copy, never across a wait.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vorn {

struct RouteKey {
  std::string bind_addr;        // the listen address the forward asked for
  std::uint32_t bind_port = 0;  // the port the server listens on
  bool operator==(const RouteKey&) const = default;
};

struct RouteKeyHash {
  std::size_t operator()(const RouteKey& k) const {
    return std::hash<std::string>()(k.bind_addr) * 31 + k.bind_port;
  }
};

struct RouteTarget {
  std::string target_host;
  std::uint16_t target_port = 0;
  bool operator==(const RouteTarget&) const = default;
};

struct RouteStats {
  std::optional<std::string> last_error;  // the latest failed local connect
  std::uint64_t connections = 0;          // server-opened channels matched to the route
  std::uint64_t failures = 0;             // of those, the ones whose local connect failed
  bool operator==(const RouteStats&) const = default;
};

struct RemoteRoutes {
  std::mutex mutex;
  std::unordered_map<RouteKey, RouteTarget, RouteKeyHash> routes;
};

struct RouteStatsTable {
  std::mutex mutex;
  std::unordered_map<RouteKey, RouteStats, RouteKeyHash> stats;
};

}  // namespace vorn
