/*
 * Keeps the held forwards in a mutex-guarded map and builds a fresh record of a forward whenever
 * it is listed. Tasks bump counters in shared stats, while a remote forward's connections are also
 * counted on the SSH connection that carries them. Listing moves those counts into the stats
 * before reading them, so it changes state as well as reporting it.
 */
#include "engine/forward/forward_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/ssh/connection.hpp"

namespace vorn {

void ForwardStats::note(std::string text) {
  std::lock_guard lock(last_error_mutex);
  last_error = std::move(text);
}

void ForwardStats::record_failure(std::string text) {
  failures.fetch_add(1);
  std::lock_guard lock(last_error_mutex);
  last_error = std::move(text);
}

std::optional<std::string> ForwardStats::last_error_copy() {
  std::lock_guard lock(last_error_mutex);
  return last_error;
}

// The record is moved out and erased under the route lock, and added to `stats` once that lock is
// released. A record of 3 connections adds 3 on the first call and nothing on the next. A record
// without an error leaves the earlier `last_error` in place.
void take_route_stats(SshConn& conn, const Spec& spec, ForwardStats& stats) {
  std::optional<RouteStats> taken;
  {
    std::lock_guard lock(conn.route_stats->mutex);
    auto it = conn.route_stats->stats.find(RouteKey{spec.bind_addr, spec.bind_port});
    if (it == conn.route_stats->stats.end()) return;
    taken = std::move(it->second);
    conn.route_stats->stats.erase(it);
  }
  stats.connections.fetch_add(taken->connections);
  stats.failures.fetch_add(taken->failures);
  if (taken->last_error) {
    std::lock_guard lock(stats.last_error_mutex);
    stats.last_error = std::move(taken->last_error);
  }
}

ForwardInfo forward_infos_next(ForwardEntry& entry) {
  ForwardInfo info = entry.info;
  const bool remote = info.spec.kind == ForwardKind::kRemote;
  if (remote) {
    std::lock_guard lock(entry.conn->mutex);
    // Must run before the loads below, or this record would miss what the connection has just
    // counted. The slot lock keeps `conn` from being replaced while it is dereferenced.
    if (entry.conn->conn) take_route_stats(*entry.conn->conn, info.spec, *entry.stats);
  }
  info.connections = entry.stats->connections.load();
  info.failures = entry.stats->failures.load();
  info.reconnects = entry.stats->reconnects.load();
  info.last_error = entry.stats->last_error_copy();
  if (entry.task.finished()) {
    info.alive = false;
  } else if (remote) {
    info.alive = false;
    // A remote forward whose task still runs is alive only if the listener was granted and its
    // connection is still open.
    if (entry.stats->listener_up.load()) {
      std::lock_guard lock(entry.conn->mutex);
      info.alive = entry.conn->conn && !entry.conn->conn->is_closed();
    }
  } else {
    info.alive = true;
  }
  return info;
}

std::string forward_description(const std::string& host, const Spec& spec,
                                const std::optional<std::string>& listening) {
  const std::string local =
      listening ? *listening : fmt::format("{}:{}", spec.bind_addr, spec.bind_port);
  switch (spec.kind) {
    case ForwardKind::kLocal:
      return fmt::format("local {} -> ({}) {}:{}", local, host, spec.target_host, spec.target_port);
    case ForwardKind::kRemote:
      return fmt::format("({}) {}:{} -> local {}:{}", host, spec.bind_addr, spec.bind_port,
                         spec.target_host, spec.target_port);
    case ForwardKind::kDynamic:
      break;
  }
  return fmt::format("socks5 {} -> out via ({})", local, host);
}

ForwardTable::~ForwardTable() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) {
    // An empty std::function throws when called, hence the test. The abort only posts a request,
    // so tasks may still be running when the map goes; they hold their stats by shared pointer.
    if (entry.task.abort) entry.task.abort();
  }
}

std::vector<ForwardInfo> ForwardTable::list() {
  std::lock_guard lock(mutex_);
  std::vector<ForwardInfo> out;
  out.reserve(entries_.size());
  for (auto& [id, entry] : entries_) out.push_back(forward_infos_next(entry));
  // The map has no order of its own, so the records are sorted here.
  std::stable_sort(out.begin(), out.end(), [](const ForwardInfo& a, const ForwardInfo& b) {
    return a.created_at < b.created_at;
  });
  return out;
}

std::size_t ForwardTable::count() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool ForwardTable::insert(std::string id, ForwardEntry entry) {
  std::lock_guard lock(mutex_);
  return entries_.emplace(std::move(id), std::move(entry)).second;
}

std::optional<ForwardEntry> ForwardTable::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // Moved out first because the erase destroys the node. The task is not aborted here; that is
  // left to the caller.
  ForwardEntry entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

}  // namespace vorn
