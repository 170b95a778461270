#include "core/async/context_hold_impl.hpp"

#include <condition_variable>
#include <cstddef>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include "core/async/lasting_strand_impl.hpp"

namespace vorn {
namespace async_detail {

struct HoldGate {
  std::mutex mutex;
  std::condition_variable idle;
  // Under `mutex`:
  std::size_t holds = 0;
  bool closed = false;  // the context is being destroyed and waits no more
};

namespace {

// One per execution context: its shutdown, which the context's destructor runs
// before any service is destroyed, waits for the holds. It runs before the
// scheduler's own shutdown (services shut down newest first, the scheduler is the
// first made), so what the holders post still reaches the queue that the
// scheduler's shutdown empties, on the destroying thread.
class HoldService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit HoldService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate_(std::make_shared<HoldGate>()) {}

  const std::shared_ptr<HoldGate>& gate() const { return gate_; }

 private:
  void shutdown() override {
    std::unique_lock lock(gate_->mutex);
    gate_->idle.wait_for(lock, ContextHold::kContextHoldWait, [this] { return gate_->holds == 0; });
    gate_->closed = true;
  }

  // Shared with the holds: the last of them may let go after the service is gone.
  std::shared_ptr<HoldGate> gate_;
};

asio::execution_context::id HoldService::id;

}  // namespace
}  // namespace async_detail

ContextHold::ContextHold(const asio::any_io_executor& ex)
    : plain_(asio::prefer(base_executor(ex), asio::execution::outstanding_work.untracked)) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  gate_ = asio::use_service<async_detail::HoldService>(ctx).gate();
  std::lock_guard lock(gate_->mutex);
  ++gate_->holds;
}

ContextHold::ContextHold(ContextHold&& other) noexcept
    : gate_(std::move(other.gate_)), plain_(std::move(other.plain_)) {}

void ContextHold::release() noexcept {
  if (!gate_) return;
  plain_ = asio::any_io_executor();
  {
    std::lock_guard lock(gate_->mutex);
    if (--gate_->holds == 0) gate_->idle.notify_all();
  }
  gate_.reset();
}

std::unique_lock<std::mutex> ContextHold::enter() {
  if (!gate_) return {};
  std::unique_lock lock(gate_->mutex);
  if (gate_->closed) return {};
  return lock;
}

void ContextHold::keep_forever(void* kept) {
  // Never destroyed, so what it keeps stays reachable (and unreported by the leak
  // check) for the life of the process.
  static auto* kept_list = new std::vector<void*>();
  static std::mutex kept_mutex;
  std::lock_guard lock(kept_mutex);
  kept_list->push_back(kept);
}

}  // namespace vorn
