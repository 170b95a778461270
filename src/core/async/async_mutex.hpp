#pragma once
// A first-come-first-served mutex for coroutines; the guard unlocks on
// destruction, so a cancelled or raced wait never leaves it locked.

#include <optional>

#include <asio/awaitable.hpp>

#include "core/async/async_semaphore.hpp"
#include "core/result.hpp"

namespace vorn {

class MutexGuard {
 public:
  MutexGuard() = default;
  bool owns_lock() const { return permit_.count() != 0; }
  void unlock() { permit_.release(); }

 private:
  friend class AsyncMutex;
  explicit MutexGuard(SemaphorePermit p) : permit_(std::move(p)) {}
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}

  std::optional<MutexGuard> try_lock();
  /// Fails only with `cancelled_error()`.
  asio::awaitable<Result<MutexGuard>> lock();
  bool locked() const { return sem_.available() == 0; }
  /// Lockers queued behind the holder.
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  AsyncSemaphore sem_;
};

}  // namespace vorn
