#pragma once
// Two wake-up primitives for coroutines: `Notifier` fires once and stays fired;
// `ChangeSignal` counts changes and wakes everyone waiting for the next one
// (waiters then re-check their own condition).

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/result.hpp"

namespace vorn {

namespace async_detail {
class NotifierCore;
class ChangeCore;
}  // namespace async_detail

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// Fires (again is a no-op): present and future waiters return. Call it on a
  /// thread of the waiters' io_context: from any other, hand the call to that
  /// context (ContextHold, context_hold_impl.hpp), or the posts it makes leave that
  /// thread holding the waiters' executors while their context may go.
  void notify();
  /// Fires and resumes the waiters as `ChangeSignal::notify_here` does: one whose
  /// executor may run on this thread now runs before this returns.
  void notify_here();
  bool notified() const;
  /// Returns once fired; fails only with `cancelled_error()`.
  asio::awaitable<Result<void>> wait();

 private:
  std::shared_ptr<async_detail::NotifierCore> core_;
};

class ChangeSignal {
 public:
  ChangeSignal();
  ~ChangeSignal();
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  /// The current change count; pass it to `wait_change` to close the gap
  /// between checking a condition and waiting.
  std::uint64_t generation() const;
  /// Counts a change and wakes every waiter. On a thread of the waiters' io_context,
  /// as `Notifier::notify`.
  void notify();
  /// Counts a change and resumes every waiter by `asio::dispatch`: a waiter whose
  /// executor may run on this thread now (the caller's own strand, an idle strand
  /// of the context this thread runs) runs before this returns, up to its next
  /// suspension; the others are posted as by `notify`. Spares a waiter on the
  /// caller's own strand the trip through the scheduler, which hands it to another
  /// thread. Call it only where the waiters may run: no lock held, no state half
  /// changed.
  void notify_here();
  /// Returns once the count differs from `seen` (at once when it already does).
  /// Fails only with `cancelled_error()`.
  asio::awaitable<Result<void>> wait_change(std::uint64_t seen);

 private:
  std::shared_ptr<async_detail::ChangeCore> core_;
};

}  // namespace vorn
