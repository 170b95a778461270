// Blocking work on the process's pool: the caller gets the value or the exception
// back on its own thread, and its io_context may go as soon as it has resumed.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/context_hold_impl.hpp"

namespace vorn {
namespace {

TEST(RunBlocking, ValuesAndExceptionsComeBackOnTheCallersThread) {
  asio::io_context io;
  std::thread::id pool_thread;
  auto value = [&] {
    pool_thread = std::this_thread::get_id();
    return std::make_unique<std::string>("read");  // a move-only result
  };
  auto failing = []() -> int { throw std::runtime_error("disk gone"); };
  std::unique_ptr<std::string> got;
  std::string caught;
  auto caller = [&]() -> asio::awaitable<void> {
    got = co_await run_blocking(value);
    EXPECT_NE(std::this_thread::get_id(), pool_thread);
    try {
      (void)co_await run_blocking(failing);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  };
  std::future<void> done = asio::co_spawn(io, caller, asio::use_future);
  io.run();
  done.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "read");
  EXPECT_EQ(caught, "disk gone");
}

// An exception a job throws is freed on the caller's thread, after the caller is done
// with it: the pool's thread holds no count of it once it has handed it back. The pool
// is held right after the hand-back until the caller has caught the exception and its
// coroutine has ended. Before, the pool's copy was the last one, and the exception
// (which the caller's thread had read) was freed on the pool's thread, a hand-off
// through libstdc++'s reference count that ThreadSanitizer reported as a data race.
std::atomic<bool> g_caller_done{false};
std::atomic<bool> g_freed{false};
std::thread::id g_freed_on;

struct Thrown : std::runtime_error {
  using std::runtime_error::runtime_error;
  Thrown(const Thrown&) = default;
  ~Thrown() override {
    g_freed_on = std::this_thread::get_id();
    g_freed.store(true);
  }
};

TEST(RunBlocking, AnExceptionIsFreedOnTheCallersThread) {
  asio::io_context io;
  auto failing = []() -> int { throw Thrown("disk gone"); };
  std::string caught;
  auto caller = [&]() -> asio::awaitable<void> {
    try {
      (void)co_await run_blocking(failing);
    } catch (const Thrown& e) {
      caught = e.what();
    }
  };
  g_blocking_hand_back_hook.store(+[] {
    while (!g_caller_done.load()) std::this_thread::yield();
  });
  std::future<void> done = asio::co_spawn(io, caller, asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(caught, "disk gone");
  g_caller_done.store(true);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_freed.load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  g_blocking_hand_back_hook.store(nullptr);
  ASSERT_TRUE(g_freed.load());
  EXPECT_EQ(g_freed_on, std::this_thread::get_id());
}

// Where the caller runs: on the context itself, on a strand of it (the engine's
// coroutines), or on a strand over a type-erased executor (make_lasting_strand's).
enum class CallerOn { kContext, kStrand, kStrandOverAnyExecutor };

asio::any_io_executor caller_executor(asio::io_context& io, CallerOn on) {
  switch (on) {
    case CallerOn::kContext:
      return io.get_executor();
    case CallerOn::kStrand:
      return asio::make_strand(io);
    case CallerOn::kStrandOverAnyExecutor:
      return asio::make_strand(asio::any_io_executor(io.get_executor()));
  }
  return io.get_executor();
}

// The pool's side must let go of everything of the caller's io_context before the
// caller can resume: a copy of the caller's strand destroyed on the pool's thread
// after the caller had resumed and ended locked the strand service of an io_context
// its owner had already destroyed (a use after free under ASan, a hang at exit when
// it met the leak check). Each context is torn down the moment its caller has the
// value; the race is narrow, so several contexts at once keep the pool's threads
// preempted, round after round.
TEST(RunBlocking, TheCallersContextMayGoAsSoonAsTheCallerHasResumed) {
  for (CallerOn on : {CallerOn::kContext, CallerOn::kStrand, CallerOn::kStrandOverAnyExecutor}) {
    auto owner = [on](int rounds) {
      for (int round = 0; round < rounds; ++round) {
        auto io = std::make_unique<asio::io_context>();
        std::promise<int> got;
        auto work = [round] { return round; };
        auto caller = [&]() -> asio::awaitable<void> {
          got.set_value(co_await run_blocking(work));
        };
        asio::co_spawn(caller_executor(*io, on), caller, asio::detached);
        std::thread worker([&io] { io->run(); });
        const int value = got.get_future().get();
        io->stop();
        worker.join();
        io.reset();
        if (value != round) return false;
      }
      return true;
    };
    std::vector<std::future<bool>> owners;
    for (int i = 0; i < 6; ++i) owners.push_back(std::async(std::launch::async, owner, 300));
    for (auto& o : owners) EXPECT_TRUE(o.get()) << static_cast<int>(on);
  }
}

// Keeps a flag up while it lives in a caller's coroutine frame.
class FrameMark {
 public:
  explicit FrameMark(std::atomic<bool>& alive) : alive_(alive) { alive_ = true; }
  ~FrameMark() { alive_ = false; }
  FrameMark(const FrameMark&) = delete;
  FrameMark& operator=(const FrameMark&) = delete;

 private:
  std::atomic<bool>& alive_;
};

// A context stopped while a blocking call still runs (an owner that stops its
// runtime and goes) is destroyed before the call has ended. The result then has
// nowhere to go: the pool's side must not post it into the freed context, so the
// destruction waits for it, and the caller, never resumed, goes with the context
// (its frame is freed there, not leaked). The call ends only once the owner has
// stopped, a moment after, when the destruction has begun.
TEST(RunBlocking, AContextStoppedDuringTheCallGoesOnceTheResultIsHandedBack) {
  for (CallerOn on : {CallerOn::kContext, CallerOn::kStrand, CallerOn::kStrandOverAnyExecutor}) {
    auto io = std::make_unique<asio::io_context>();
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> frame_alive{false};
    std::atomic<bool> resumed{false};
    auto work = [&started, released] {
      started.set_value();
      released.wait();
      return 1;
    };
    auto caller = [&]() -> asio::awaitable<void> {
      FrameMark mark(frame_alive);
      (void)co_await run_blocking(work);
      resumed = true;
    };
    asio::co_spawn(caller_executor(*io, on), caller, asio::detached);
    std::thread worker([&io] { io->run(); });
    started.get_future().wait();
    EXPECT_TRUE(frame_alive);
    io->stop();
    worker.join();
    std::thread late([&release] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      release.set_value();
    });
    io.reset();
    late.join();
    EXPECT_FALSE(resumed) << static_cast<int>(on);
    EXPECT_FALSE(frame_alive) << static_cast<int>(on);
  }
}

// A call that outlasts what a context's destruction waits for: the destruction ends
// without it (a stopped owner must not hang on a stuck disk), and the result that
// comes afterwards touches nothing of the freed context.
TEST(RunBlocking, TheDestructionWaitsForALateCallOnlySoLong) {
  auto io = std::make_unique<asio::io_context>();
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> returned;
  auto work = [&started, released, &returned] {
    started.set_value();
    released.wait();
    returned.set_value();
    return 1;
  };
  auto caller = [&]() -> asio::awaitable<void> { (void)co_await run_blocking(work); };
  asio::co_spawn(asio::make_strand(*io), caller, asio::detached);
  std::thread worker([&io] { io->run(); });
  started.get_future().wait();
  io->stop();
  worker.join();
  std::promise<void> destroyed;
  std::thread destroyer([&] {
    io.reset();
    destroyed.set_value();
  });
  const bool in_time =
      destroyed.get_future().wait_for(ContextHold::kContextHoldWait + std::chrono::seconds(60)) ==
      std::future_status::ready;
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(in_time) << "the destruction waited for the call past its bound";
  // The result goes nowhere, after the destruction: give it its moment in this test.
  returned.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace vorn
