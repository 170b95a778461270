#include "core/async/async_semaphore.hpp"

#include "core/async/async_mutex.hpp"
#include "core/async/cancel.hpp"
#include "core/async/wait_queue_impl.hpp"

namespace vorn {

Error cancelled_error() { return Error(ErrorCode::kInternal, "operation cancelled"); }

bool is_cancelled_error(const Error& e) {
  return e.code == ErrorCode::kInternal && e.message == "operation cancelled" && !e.hint;
}

namespace async_detail {

class SemaphoreCore final : public WaitCore {
 public:
  explicit SemaphoreCore(std::size_t n) : available(n) {}

  std::size_t available;

  /// Hands free permits to waiters in order; stops at the first that wants more
  /// than is free, so a large request is never starved by small ones.
  void grant_locked(Wakeups& wakeups) {
    while (!queue.empty() && queue.front()->want <= available) {
      available -= queue.front()->want;
      grant_head_locked(wakeups);
    }
  }

  void after_cancel_locked(Wakeups& wakeups) override { grant_locked(wakeups); }

  void release(std::size_t n) {
    Wakeups wakeups;
    {
      std::lock_guard lock(mutex);
      available += n;
      grant_locked(wakeups);
    }
    post_all(wakeups);
  }
};

}  // namespace async_detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<async_detail::SemaphoreCore> core, std::size_t n)
    : core_(std::move(core)), count_(n) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (core_ && count_ > 0) core_->release(count_);
  count_ = 0;
  core_.reset();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : core_(std::make_shared<async_detail::SemaphoreCore>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() { core_->cancel_all(); }

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(core_->mutex);
  if (!core_->queue.empty() || core_->available < n) return std::nullopt;
  core_->available -= n;
  return SemaphorePermit(core_, n);
}

asio::awaitable<Result<SemaphorePermit>> AsyncSemaphore::acquire(std::size_t n) {
  auto core = core_;  // the semaphore may be destroyed while we wait
  std::shared_ptr<async_detail::WaitNode> node;
  {
    std::lock_guard lock(core->mutex);
    if (core->queue.empty() && core->available >= n) {
      core->available -= n;
      co_return SemaphorePermit(core, n);
    }
    node = core->enqueue_locked(n);
  }
  bool granted = co_await async_detail::suspend(core, node);
  if (!granted) co_return cancelled_error();
  co_return SemaphorePermit(core, n);
}

void AsyncSemaphore::add_permits(std::size_t n) { core_->release(n); }

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(core_->mutex);
  return core_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  auto p = sem_.try_acquire(1);
  if (!p) return std::nullopt;
  return MutexGuard(std::move(*p));
}

asio::awaitable<Result<MutexGuard>> AsyncMutex::lock() {
  VORN_CO_ASSIGN(auto p, co_await sem_.acquire(1));
  co_return MutexGuard(std::move(p));
}

}  // namespace vorn
