#pragma once
// The waiting machinery shared by the async primitives: a FIFO of waiters behind
// the owner's std::mutex, each suspended coroutine resumed on its own executor.
// Included only by the .cpp files of core/async.
//
// Races it settles: a waiter may be granted between enqueueing and suspending
// (suspend sees the state and completes at once), and cancellation may race a
// grant (whichever takes the mutex first decides; the loser does nothing).

#include <cassert>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn::async_detail {

/// A type-erased completion: resumes the suspended coroutine with granted/not.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void post(bool granted) = 0;
  /// Resumes the coroutine before returning when its executor may run on this
  /// thread now (asio::dispatch); posts it otherwise.
  virtual void dispatch(bool granted) = 0;
};

template <class Handler>
class CompletionImpl final : public Completion {
 public:
  explicit CompletionImpl(Handler&& h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void post(bool granted) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), granted, w = std::move(work_)]() mutable {
      std::move(h)(granted);
    });
  }

  void dispatch(bool granted) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::dispatch(ex, [h = std::move(handler_), granted, w = std::move(work_)]() mutable {
      std::move(h)(granted);
    });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

enum class NodeState { kPending, kGranted, kCancelled };

struct WaitNode {
  std::size_t want = 1;
  NodeState state = NodeState::kPending;
  std::unique_ptr<Completion> completion;  // set once the coroutine has suspended
  std::list<std::shared_ptr<WaitNode>>::iterator pos;
};

/// Completions taken out under the mutex and posted after it is released.
using Wakeups = std::vector<std::pair<std::unique_ptr<Completion>, bool>>;

inline void post_all(Wakeups& wakeups) {
  for (auto& [c, granted] : wakeups) c->post(granted);
  wakeups.clear();
}

inline void dispatch_all(Wakeups& wakeups) {
  for (auto& [c, granted] : wakeups) c->dispatch(granted);
  wakeups.clear();
}

/// State shared by a primitive, its guards and the cancellation handlers of its
/// waiters (which may outlive the primitive and then find nothing to do).
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  virtual ~WaitCore() = default;

  std::mutex mutex;
  std::list<std::shared_ptr<WaitNode>> queue;  // FIFO, head first

  /// Under the mutex: queue a new pending waiter.
  std::shared_ptr<WaitNode> enqueue_locked(std::size_t want) {
    auto node = std::make_shared<WaitNode>();
    node->want = want;
    node->pos = queue.insert(queue.end(), node);
    return node;
  }

  /// Under the mutex: take the head out as granted.
  void grant_head_locked(Wakeups& wakeups) {
    auto node = queue.front();
    queue.pop_front();
    node->state = NodeState::kGranted;
    if (node->completion) wakeups.emplace_back(std::move(node->completion), true);
  }

  /// Under the mutex: fail every waiter (the primitive is going away).
  void cancel_all_locked(Wakeups& wakeups) {
    for (auto& node : queue) {
      node->state = NodeState::kCancelled;
      if (node->completion) wakeups.emplace_back(std::move(node->completion), false);
    }
    queue.clear();
  }

  /// Fails every waiter; used when the primitive is destroyed.
  void cancel_all() {
    Wakeups wakeups;
    {
      std::lock_guard lock(mutex);
      cancel_all_locked(wakeups);
    }
    post_all(wakeups);
  }

  /// Under the mutex, after a waiter left the queue by cancellation: a subclass
  /// may now grant waiters that stood behind it.
  virtual void after_cancel_locked(Wakeups&) {}

  void cancel(const std::shared_ptr<WaitNode>& node) {
    Wakeups wakeups;
    {
      std::lock_guard lock(mutex);
      if (node->state != NodeState::kPending) return;
      node->state = NodeState::kCancelled;
      queue.erase(node->pos);
      if (node->completion) wakeups.emplace_back(std::move(node->completion), false);
      after_cancel_locked(wakeups);
    }
    post_all(wakeups);
  }
};

class CancelHandler {
 public:
  CancelHandler(std::weak_ptr<WaitCore> core, std::shared_ptr<WaitNode> node)
      : core_(std::move(core)), node_(std::move(node)) {}
  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    if (auto core = core_.lock()) core->cancel(node_);
  }

 private:
  std::weak_ptr<WaitCore> core_;
  std::shared_ptr<WaitNode> node_;
};

struct InitiateSuspend {
  std::shared_ptr<WaitCore> core;
  std::shared_ptr<WaitNode> node;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto completion =
        std::make_unique<CompletionImpl<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    std::unique_lock lock(core->mutex);
    if (node->state != NodeState::kPending) {
      bool granted = node->state == NodeState::kGranted;
      lock.unlock();
      completion->post(granted);
      return;
    }
    node->completion = std::move(completion);
    if (slot.is_connected()) {
      slot.template emplace<CancelHandler>(std::weak_ptr<WaitCore>(core), node);
    }
  }
};

/// Suspends until the node is granted (true) or cancelled (false). A coroutine
/// whose cancellation was requested before it got here gives up at once.
///
/// g++ 12 destroys some temporaries of a co_await expression twice, so the
/// initiation object is a named local, never a temporary in the expression.
inline asio::awaitable<bool> suspend(std::shared_ptr<WaitCore> core,
                                     std::shared_ptr<WaitNode> node) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) core->cancel(node);
  InitiateSuspend init{core, node};
  bool granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(init), asio::use_awaitable);
  co_return granted;
}

}  // namespace vorn::async_detail
