/*
 * Wakes waiting coroutines from a queue guarded by the same mutex as a fired flag or a change
 * count. A wait tests that state and enqueues its node in one locked section, then suspends
 * unlocked; a notification changes the state and drains the queue in one locked section, then
 * resumes the waiters. So a waiter either sees the new state or is in the queue when it is
 * drained.
 */
#include "core/async/notifier.hpp"

#include "core/async/cancel.hpp"
#include "core/async/wait_queue_impl.hpp"

namespace vorn {
namespace async_detail {

class NotifierCore final : public WaitCore {
 public:
  bool fired = false;
};

class ChangeCore final : public WaitCore {
 public:
  std::uint64_t generation = 0;
};

// Resumes the waiters taken out: by dispatch when `here`, else posted.
static void resume(Wakeups& wakeups, bool here) {
  if (here) {
    dispatch_all(wakeups);
  } else {
    post_all(wakeups);
  }
}

static void count_change(ChangeCore& core, bool here) {
  Wakeups wakeups;
  {
    std::lock_guard lock(core.mutex);
    ++core.generation;
    while (!core.queue.empty()) core.grant_head_locked(wakeups);
  }
  // Runs after the unlock: a dispatched waiter may run inside this call and lock the same mutex
  // again, as generation() does.
  resume(wakeups, here);
}

static void fire(NotifierCore& core, bool here) {
  Wakeups wakeups;
  {
    std::lock_guard lock(core.mutex);
    core.fired = true;
    while (!core.queue.empty()) core.grant_head_locked(wakeups);
  }
  resume(wakeups, here);
}

}  // namespace async_detail

Notifier::Notifier() : core_(std::make_shared<async_detail::NotifierCore>()) {}

Notifier::~Notifier() { core_->cancel_all(); }

void Notifier::notify() { async_detail::fire(*core_, false); }

void Notifier::notify_here() { async_detail::fire(*core_, true); }

bool Notifier::notified() const {
  std::lock_guard lock(core_->mutex);
  return core_->fired;
}

asio::awaitable<Result<void>> Notifier::wait() {
  // The frame's own reference keeps the core alive if the Notifier is destroyed during the wait.
  auto core = core_;
  std::shared_ptr<async_detail::WaitNode> node;
  {
    std::lock_guard lock(core->mutex);
    if (core->fired) co_return ok_result();
    node = core->enqueue_locked(1);
  }
  if (!co_await async_detail::suspend(core, node)) co_return cancelled_error();
  co_return ok_result();
}

ChangeSignal::ChangeSignal() : core_(std::make_shared<async_detail::ChangeCore>()) {}

ChangeSignal::~ChangeSignal() { core_->cancel_all(); }

std::uint64_t ChangeSignal::generation() const {
  std::lock_guard lock(core_->mutex);
  return core_->generation;
}

void ChangeSignal::notify() { async_detail::count_change(*core_, false); }

void ChangeSignal::notify_here() { async_detail::count_change(*core_, true); }

asio::awaitable<Result<void>> ChangeSignal::wait_change(std::uint64_t seen) {
  auto core = core_;
  std::shared_ptr<async_detail::WaitNode> node;
  {
    std::lock_guard lock(core->mutex);
    // With seen 4, a change counted since the caller's check makes this 5, and the wait ends
    // without queueing.
    if (core->generation != seen) co_return ok_result();
    node = core->enqueue_locked(1);
  }
  if (!co_await async_detail::suspend(core, node)) co_return cancelled_error();
  co_return ok_result();
}

}  // namespace vorn
