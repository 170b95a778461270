#pragma once
// A counting semaphore for coroutines: FIFO, cancellable, permits released by
// their guard's destructor so a cancelled or raced wait never leaks one.

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/result.hpp"

namespace vorn {

namespace async_detail {
class SemaphoreCore;
}

/// Holds n permits of a semaphore until destroyed or released.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  /// Permits held (0 after release or for a default-made guard).
  std::size_t count() const { return count_; }
  /// Gives the permits back now (the head waiter gets them first).
  void release();

 private:
  friend class AsyncSemaphore;
  SemaphorePermit(std::shared_ptr<async_detail::SemaphoreCore> core, std::size_t n);
  std::shared_ptr<async_detail::SemaphoreCore> core_;
  std::size_t count_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  /// Waiters still queued are woken with the cancelled error.
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  /// n permits now, or none: fails while others wait (no overtaking) or too few are free.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  /// Waits in arrival order for n permits; a waiter asking for more than are
  /// free holds back those behind it. Fails only with `cancelled_error()`.
  asio::awaitable<Result<SemaphorePermit>> acquire(std::size_t n = 1);

  /// Adds permits that no guard holds (for capacities that grow).
  void add_permits(std::size_t n);

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<async_detail::SemaphoreCore> core_;
};

}  // namespace vorn
