#pragma once
// Exec admission: how many commands run at once in all, how many against one
// connection target, and how many may be admitted at all (running or waiting).
// Beyond the last bound a command is refused at once instead of queueing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "core/async/async_semaphore.hpp"
#include "core/result.hpp"

namespace vorn {

/// The three places one admitted execution holds. Given back by the destructor (or
/// release) in the order slot, per-host place, admission place.
class ExecPermit {
 public:
  ExecPermit() = default;
  ExecPermit(ExecPermit&&) noexcept = default;
  ExecPermit& operator=(ExecPermit&& other) noexcept;
  ExecPermit(const ExecPermit&) = delete;
  ExecPermit& operator=(const ExecPermit&) = delete;
  ~ExecPermit() { release(); }

  void release();
  bool held() const { return admission_.count() != 0; }

 private:
  friend class ExecLimiter;
  SemaphorePermit admission_;
  std::shared_ptr<AsyncSemaphore> host_sem_;  // keeps the per-host semaphore alive
  SemaphorePermit host_;
  SemaphorePermit slot_;
};

class ExecLimiter {
 public:
  /// `exec_concurrency` global slots, `exec_per_host` places per target and
  /// `exec_concurrency + exec_queue_limit` admission places (saturating); a waiting
  /// execution waits at most `queue_timeout` for its place and its slot together.
  ExecLimiter(std::uint64_t exec_concurrency, std::uint64_t exec_queue_limit,
              std::uint64_t exec_per_host, std::chrono::nanoseconds queue_timeout);

  /// Admits one execution against the target named by `key` (compared as exact text).
  /// No admission place free: BUSY at once, nothing waits. Otherwise waits in arrival
  /// order for a place of the target and then for a global slot, under one deadline;
  /// when it passes, BUSY and everything taken is given back. A caller may abandon the
  /// wait at any point (asio cancellation): its places are given back likewise.
  asio::awaitable<Result<ExecPermit>> acquire(std::string key);

  std::size_t slots_free() const { return slots_.available(); }
  std::size_t admission_free() const { return admission_.available(); }
  /// Entries of the per-host map, dead ones included until the next acquire sweeps them.
  std::size_t host_entries() const;

 private:
  std::shared_ptr<AsyncSemaphore> host_semaphore(const std::string& key);

  mutable std::mutex hosts_mutex_;  // held for one sweep and lookup, never across a wait
  std::unordered_map<std::string, std::weak_ptr<AsyncSemaphore>> hosts_;
  const std::uint64_t per_host_;
  AsyncSemaphore slots_;
  AsyncSemaphore admission_;
  const std::chrono::nanoseconds queue_timeout_;
};

/// BUSY "exec capacity exhausted; command was not sent" with its hint.
Error exec_capacity_error();

}  // namespace vorn
