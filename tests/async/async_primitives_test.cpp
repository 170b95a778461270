#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/cancel.hpp"
#include "core/async/notifier.hpp"
#include "core/async/task_group.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Runs a context on n threads until it has no work left.
void run_threads(asio::io_context& io, int n) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}

// Spawns `f` so it can be cancelled through `sig`, emitted on the same strand.
template <class F>
void spawn_cancellable(asio::strand<asio::io_context::executor_type>& strand,
                       asio::cancellation_signal& sig, F f) {
  asio::co_spawn(strand, std::move(f), asio::bind_cancellation_slot(sig.slot(), asio::detached));
}

TEST(AsyncSemaphore, ServesWaitersInArrivalOrderWithoutOvertaking) {
  asio::io_context io;
  AsyncSemaphore sem(0);
  std::vector<int> order;
  // Waiter 0 wants 3 permits; the others want 1 and must not pass it.
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> awaitable<void> {
          auto p = co_await sem.acquire(i == 0 ? 3 : 1);
          EXPECT_TRUE(p.ok());
          order.push_back(i);
          co_await sleep_for(1ms);
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await sleep_for(5ms);
        EXPECT_EQ(sem.waiting(), 4u);
        sem.add_permits(2);
        co_await sleep_for(5ms);
        EXPECT_TRUE(order.empty()) << "a 1-permit waiter overtook the 3-permit head";
        EXPECT_FALSE(sem.try_acquire(1).has_value()) << "try_acquire overtook queued waiters";
        sem.add_permits(1);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(AsyncSemaphore, TryAcquireAndPermitLifetime) {
  AsyncSemaphore sem(2);
  auto a = sem.try_acquire(2);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->count(), 2u);
  EXPECT_FALSE(sem.try_acquire(1).has_value());
  {
    SemaphorePermit moved = std::move(*a);
    EXPECT_EQ(a->count(), 0u);
    EXPECT_EQ(sem.available(), 0u);
  }
  EXPECT_EQ(sem.available(), 2u);
  auto b = sem.try_acquire(1);
  b->release();
  b->release();  // twice is harmless
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphore, CancelledHeadLetsFollowersThroughAndLeaksNothing) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  AsyncSemaphore sem(1);
  asio::cancellation_signal sig;
  bool head_cancelled = false, follower_ran = false;
  auto holder = sem.try_acquire(1);
  spawn_cancellable(strand, sig, [&]() -> awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto p = co_await sem.acquire(2);  // can never be served while one permit is held
    head_cancelled = !p.ok() && is_cancelled_error(p.error());
  });
  asio::co_spawn(
      strand,
      [&]() -> awaitable<void> {
        co_await sleep_for(2ms);
        auto p = co_await sem.acquire(1);  // stuck behind the head until it leaves
        follower_ran = p.ok();
      },
      asio::detached);
  asio::co_spawn(
      strand,
      [&]() -> awaitable<void> {
        co_await sleep_for(5ms);
        holder->release();
        co_await sleep_for(5ms);
        EXPECT_FALSE(follower_ran);
        sig.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(head_cancelled);
  EXPECT_TRUE(follower_ran);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, TimeoutRaceUnderManyThreadsNeverLeaksOrExceedsLimit) {
  asio::io_context io;
  constexpr std::size_t kPermits = 3;
  AsyncSemaphore sem(kPermits);
  std::atomic<int> inside{0}, max_inside{0}, served{0}, gave_up{0};
  for (int i = 0; i < 400; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> awaitable<void> {
          std::minstd_rand rng(i);
          auto timer_ms = std::chrono::microseconds(rng() % 400);
          asio::steady_timer t(co_await asio::this_coro::executor, timer_ms);
          auto r = co_await (sem.acquire(1 + rng() % 2) || t.async_wait(use_awaitable));
          if (r.index() == 1) {
            ++gave_up;
            co_return;
          }
          auto permit = std::move(std::get<0>(r));
          if (!permit.ok()) co_return;
          int now = ++inside;
          int m = max_inside.load();
          while (now > m && !max_inside.compare_exchange_weak(m, now)) {
          }
          co_await sleep_for(std::chrono::milliseconds(0));
          --inside;
          ++served;
        },
        asio::detached);
  }
  run_threads(io, 6);
  EXPECT_EQ(served + gave_up, 400);
  EXPECT_GT(served.load(), 0);
  EXPECT_LE(max_inside.load(), static_cast<int>(kPermits));
  EXPECT_EQ(sem.available(), kPermits);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(AsyncSemaphore, DestroyedWithWaitersWakesThemCancelled) {
  asio::io_context io;
  auto sem = std::make_unique<AsyncSemaphore>(0);
  int cancelled = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto p = co_await sem->acquire(1);
          if (!p.ok() && is_cancelled_error(p.error())) ++cancelled;
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await sleep_for(2ms);
        sem.reset();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(cancelled, 3);
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndReleasesOnCancel) {
  asio::io_context io;
  AsyncMutex m;
  long counter = 0;  // touched only under the mutex, from many threads
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor,
                               std::chrono::microseconds(i % 7 * 50));
          auto r = co_await (m.lock() || t.async_wait(use_awaitable));
          if (r.index() == 1) co_return;  // gave up; the lock must not stay taken
          auto g = std::move(std::get<0>(r));
          if (!g.ok()) co_return;
          if (++holders != 1) overlap = true;
          long v = counter;
          co_await sleep_for(std::chrono::milliseconds(0));
          counter = v + 1;
          --holders;
        },
        asio::detached);
  }
  run_threads(io, 4);
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(m.locked());
  EXPECT_TRUE(m.try_lock().has_value());
  EXPECT_GT(counter, 0);
}

TEST(Notifier, WakesPresentAndFutureWaitersAndHonoursCancel) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  Notifier n;
  asio::cancellation_signal sig;
  int woken = 0;
  bool cancelled = false;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        strand,
        [&]() -> awaitable<void> {
          if ((co_await n.wait()).ok()) ++woken;
        },
        asio::detached);
  }
  spawn_cancellable(strand, sig, [&]() -> awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto r = co_await n.wait();
    cancelled = !r.ok() && is_cancelled_error(r.error());
  });
  asio::co_spawn(
      strand,
      [&]() -> awaitable<void> {
        co_await sleep_for(2ms);
        sig.emit(asio::cancellation_type::terminal);
        co_await sleep_for(2ms);
        EXPECT_EQ(woken, 0);
        n.notify();
        n.notify();
        co_await sleep_for(1ms);
        if ((co_await n.wait()).ok()) ++woken;  // after firing: returns at once
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(n.notified());
}

TEST(ChangeSignal, StaleGenerationReturnsAtOnceAndNotifyWakesAll) {
  asio::io_context io;
  ChangeSignal s;
  auto seen = s.generation();
  s.notify();  // a change between reading and waiting must not be missed
  int returned = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        if ((co_await s.wait_change(seen)).ok()) ++returned;
        auto g = s.generation();
        auto a = [&]() -> awaitable<void> {
          if ((co_await s.wait_change(g)).ok()) ++returned;
        };
        co_await (a() && a() && [&]() -> awaitable<void> {
          co_await sleep_for(1ms);
          s.notify();
        }());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(returned, 3);
}

// The connection's reader wakes the channel readers and the SFTP requests on its own
// strand: they must have run when the wake returns, while a waiter of another context
// is only posted (it must not run on a thread that does not run its context). Both
// primitives that wake this way, ChangeSignal and Notifier.
template <class Signal, class Wait, class Wake>
void expect_wake_here(Wait wait, Wake wake) {
  asio::io_context io, elsewhere;
  auto mine = asio::make_strand(io);
  Signal s;
  bool mine_woke = false, other_woke = false;
  auto wait_mine = [&]() -> awaitable<void> {
    Result<void> r = co_await wait(s);
    if (r.ok()) mine_woke = true;
  };
  auto wait_other = [&]() -> awaitable<void> {
    Result<void> r = co_await wait(s);
    if (r.ok()) other_woke = true;
  };
  asio::co_spawn(mine, wait_mine, asio::detached);
  asio::co_spawn(elsewhere, wait_other, asio::detached);
  io.poll();  // both wait now
  elsewhere.poll();
  ASSERT_FALSE(mine_woke || other_woke);
  bool mine_at_return = false, other_at_return = true;
  asio::post(mine, [&] {
    wake(s);
    mine_at_return = mine_woke;
    other_at_return = other_woke;
  });
  io.run();
  elsewhere.run();
  EXPECT_TRUE(mine_at_return);
  EXPECT_FALSE(other_at_return);
  EXPECT_TRUE(other_woke);
}

TEST(ChangeSignal, NotifyHereRunsTheWaitersOfTheCallersStrandBeforeReturning) {
  std::uint64_t g = 0;
  expect_wake_here<ChangeSignal>([&g](ChangeSignal& s) { return s.wait_change(g); },
                                 [](ChangeSignal& s) { s.notify_here(); });
}

TEST(Notifier, NotifyHereRunsTheWaitersOfTheCallersStrandBeforeReturning) {
  expect_wake_here<Notifier>([](Notifier& n) { return n.wait(); },
                             [](Notifier& n) { n.notify_here(); });
}

TEST(TaskGroup, WaitsForAllAndCancelStopsSleepers) {
  asio::io_context io;
  auto group = std::make_unique<TaskGroup>(io.get_executor());
  std::atomic<int> finished{0}, stopped{0};
  for (int i = 0; i < 20; ++i) {
    group->spawn([&, i]() -> awaitable<void> {
      if (i % 2 == 0) {
        co_await sleep_for(1ms);
        ++finished;
      } else {
        try {
          co_await sleep_for(10s);
        } catch (const std::system_error&) {
          ++stopped;
          throw;
        }
      }
    });
  }
  group->spawn([]() -> awaitable<void> {
    throw std::runtime_error("bug");
    co_return;
  });
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // Until the short sleepers and the failing task have ended, however late a
        // busy machine runs them: a sleeper counts itself finished a moment before
        // its task leaves the group.
        for (int i = 0; i < 3000 && (finished.load() < 10 || group->running() > 10); ++i)
          co_await sleep_for(10ms);
        EXPECT_EQ(finished.load(), 10);
        EXPECT_EQ(group->running(), 10u);
        group->cancel();
        auto r = co_await group->wait();
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(group->running(), 0u);
        EXPECT_EQ(group->failed(), 11u);  // 10 cancelled sleepers rethrew, plus the bug
      },
      asio::detached);
  run_threads(io, 4);
  EXPECT_EQ(stopped.load(), 10);
}

// A task counts until it is collected, also after it has ended; collecting
// never waits, and a task that is still running stays counted.
TEST(TaskGroup, FinishedTasksCountUntilCollected) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    group.spawn([&]() -> awaitable<void> {
      ++finished;
      co_return;
    });
  }
  group.spawn([]() -> awaitable<void> { co_await sleep_for(10s); });
  EXPECT_EQ(group.uncollected(), 4u);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        while (group.running() > 1) co_await sleep_for(1ms);
        EXPECT_EQ(finished.load(), 3);
        EXPECT_EQ(group.uncollected(), 4u);
        EXPECT_EQ(group.collect_finished(), 3u);
        EXPECT_EQ(group.uncollected(), 1u);
        EXPECT_EQ(group.collect_finished(), 0u);
        group.cancel();
        auto waited = co_await group.wait();
        EXPECT_TRUE(waited.ok());
        EXPECT_EQ(group.uncollected(), 1u);
        EXPECT_EQ(group.collect_finished(), 1u);
        EXPECT_EQ(group.uncollected(), 0u);
      },
      asio::detached);
  run_threads(io, 2);
}

}  // namespace
}  // namespace vorn
