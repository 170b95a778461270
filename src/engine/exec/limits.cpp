/*
 * Admits executions by taking three semaphore places in turn: admission without waiting, then one
 * of the target, then a global slot, the last two under one deadline. ExecLimiter::acquire
 * collects them in an ExecPermit as it goes, so leaving early at any step gives back what was
 * already taken. Per-host semaphores are made on demand and kept alive by the permits that use
 * them; the limiter's map only observes them.
 */
#include "engine/exec/limits.hpp"

#include <limits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/race_impl.hpp"
namespace vorn {
namespace {

// The comparison comes before the addition, so the sum cannot wrap: with b = 5, an a above kMax -
// 5 gives kMax.
std::size_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  return a > kMax - b ? kMax : static_cast<std::size_t>(a + b);
}

// One permit of `sem`, waiting at most until `deadline`; none when it passed first.
asio::awaitable<std::optional<SemaphorePermit>> acquire_until(
    AsyncSemaphore& sem, std::chrono::steady_clock::time_point deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // A free place is taken without a timer, even when the deadline has already passed.
  if (auto now = sem.try_acquire()) co_return std::move(*now);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto acquiring = sem.acquire();
  auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto raced = race(std::move(acquiring), std::move(wait));
  auto won = co_await std::move(raced);
  if (won.index() != 0) co_return std::nullopt;
  Result<SemaphorePermit>& permit = std::get<0>(won);
  if (!permit.ok()) co_return std::nullopt;
  co_return std::move(*permit);
}

}  // namespace

Error exec_capacity_error() {
  return Error(ErrorCode::kBusy, "exec capacity exhausted; command was not sent",
               "retry later or lower --parallel; inspect "
               "exec_concurrency/exec_queue_limit/exec_per_host");
}

ExecPermit& ExecPermit::operator=(ExecPermit&& other) noexcept {
  if (this != &other) {
    // The old places go back first, while host_sem_ still holds the semaphore host_ came from;
    // moving member by member could destroy it too early.
    release();
    admission_ = std::move(other.admission_);
    host_sem_ = std::move(other.host_sem_);
    host_ = std::move(other.host_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void ExecPermit::release() {
  slot_.release();
  host_.release();
  // Must follow host_.release(), since dropping the last reference destroys the semaphore.
  host_sem_.reset();
  admission_.release();
}

ExecLimiter::ExecLimiter(std::uint64_t exec_concurrency, std::uint64_t exec_queue_limit,
                         std::uint64_t exec_per_host, std::chrono::nanoseconds queue_timeout)
    : per_host_(exec_per_host),
      slots_(static_cast<std::size_t>(exec_concurrency)),
      admission_(saturating_sum(exec_concurrency, exec_queue_limit)),
      queue_timeout_(queue_timeout) {}

std::size_t ExecLimiter::host_entries() const {
  std::lock_guard lock(hosts_mutex_);
  return hosts_.size();
}

std::shared_ptr<AsyncSemaphore> ExecLimiter::host_semaphore(const std::string& key) {
  std::lock_guard lock(hosts_mutex_);
  std::erase_if(hosts_, [](const auto& entry) { return entry.second.expired(); });
  // A new or just swept key gets an empty weak_ptr here, whose lock() gives null, so a fresh
  // semaphore is made below.
  std::weak_ptr<AsyncSemaphore>& slot = hosts_[key];
  std::shared_ptr<AsyncSemaphore> sem = slot.lock();
  if (!sem) {
    sem = std::make_shared<AsyncSemaphore>(static_cast<std::size_t>(per_host_));
    slot = sem;
  }
  return sem;
}

asio::awaitable<Result<ExecPermit>> ExecLimiter::acquire(std::string key) {
  // A caller that abandons the wait learns nothing from us; no exception leaves here.
  co_await asio::this_coro::throw_if_cancelled(false);
  ExecPermit permit;
  std::optional<SemaphorePermit> admission = admission_.try_acquire();
  if (!admission) co_return exec_capacity_error();
  permit.admission_ = std::move(*admission);
  permit.host_sem_ = host_semaphore(key);

  const auto deadline = std::chrono::steady_clock::now() + queue_timeout_;
  // Waiting for the target before the global slot keeps executions queued on one busy host from
  // holding slots. With a 10 s timeout, 7 s spent here leave 3 s for the slot.
  std::optional<SemaphorePermit> host = co_await acquire_until(*permit.host_sem_, deadline);
  if (!host) co_return exec_capacity_error();
  permit.host_ = std::move(*host);
  std::optional<SemaphorePermit> slot = co_await acquire_until(slots_, deadline);
  if (!slot) co_return exec_capacity_error();
  permit.slot_ = std::move(*slot);
  co_return permit;
}

}  // namespace vorn
