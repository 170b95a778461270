// Hops onto a strand: the caller's cancellation reaches the work on the work's
// strand, also when it came before the hop or while the work was waking up on
// another thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/cancel.hpp"
#include "core/async/deadline_impl.hpp"
#include "core/async/notifier.hpp"
#include "core/async/race_impl.hpp"
#include "core/async/run_on_impl.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// Generous: a lost cancellation leaves work behind for good, a passing run ends at once.
constexpr auto kHangGuard = 120s;

TEST(RunOn, ACancellationBeforeTheHopStillReachesTheWorkAndResultsComeBack) {
  asio::io_context io;
  auto caller_strand = asio::make_strand(io);
  auto work_strand = asio::make_strand(io);
  asio::cancellation_signal sig;
  Notifier never;
  std::optional<bool> cancelled;
  std::optional<int> value;
  auto caller = [&]() -> awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    // The cancellation is emitted while the caller is in a step that takes none
    // (a post): only its cancellation state records it.
    co_await asio::post(caller_strand, use_awaitable);
    auto wait = [&]() -> awaitable<Result<void>> { co_return co_await never.wait(); };
    auto r = co_await run_on<Result<void>>(work_strand, wait);
    cancelled = !r.ok() && is_cancelled_error(r.error());
    auto answer = [&]() -> awaitable<int> {
      EXPECT_TRUE(work_strand.running_in_this_thread());
      co_return 42;
    };
    value = co_await run_on<int>(work_strand, answer);
  };
  asio::co_spawn(caller_strand, caller, asio::bind_cancellation_slot(sig.slot(), asio::detached));
  // Queued behind the caller's start, before its resumption from the post.
  asio::post(caller_strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  io.run_for(kHangGuard);
  ASSERT_TRUE(cancelled) << "the work missed a cancellation that came before the hop";
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(value, 42);
}

// The pattern of a command run: the caller races a step on another strand against
// an event that comes at the same moment as the step's own wake-up, and the winner
// cancels the step while it runs on another thread. Each round must end.
TEST(RunOn, CancellationsRacingTheWorksWakeUpOnOtherThreadsAreNeverLost) {
  asio::io_context io;
  constexpr int kRounds = 3000;
  std::atomic<int> ended{0};
  for (int i = 0; i < kRounds; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> awaitable<void> {
          auto work_strand = asio::make_strand(io);
          auto gate = std::make_shared<Notifier>();
          auto done = std::make_shared<Notifier>();
          Notifier never;
          auto step = [&]() -> awaitable<void> {
            auto work = [&]() -> awaitable<Result<void>> {
              auto opened = co_await gate->wait();
              if (!opened.ok()) co_return opened;
              co_return co_await never.wait();
            };
            (void)co_await run_on<Result<void>>(work_strand, work);
          };
          auto event = [&]() -> awaitable<void> { (void)co_await done->wait(); };
          // Both fire together from a third strand, in either order.
          asio::post(asio::make_strand(io), [gate, done, i] {
            if (i % 2 == 0) gate->notify();
            done->notify();
            if (i % 2 == 1) gate->notify();
          });
          (void)co_await (step() || event());
          ++ended;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(kHangGuard); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), kRounds) << "rounds left waiting on a lost cancellation";
}

// A race on a plain executor that several threads run: the race can hand its
// caller back on one thread while its start, on another, still sets up the
// caller's cancellation. The caller goes straight on to a hop, whose own
// cancellation handler must neither be lost (leaking the work's strand and signal)
// nor left out of the caller's slot. Shapes: against a deadline; two quick sides.
TEST(RunOn, AHopRightAfterARaceOnSeveralThreads) {
  auto quick = []() -> awaitable<int> { co_return 1; };
  const std::vector<std::function<awaitable<int>()>> shapes = {
      [&]() -> awaitable<int> {
        auto raced = with_deadline(quick(), std::chrono::steady_clock::now() + kHangGuard);
        auto won = co_await std::move(raced);
        co_return won.value_or(0);
      },
      [&]() -> awaitable<int> {
        auto raced = race(quick(), quick());
        auto won = co_await std::move(raced);
        co_return won.index() == 0 ? std::get<0>(won) : std::get<1>(won);
      },
  };
  for (std::size_t shape = 0; shape < shapes.size(); ++shape) {
    SCOPED_TRACE(shape);
    asio::io_context io;
    // Few callers, many rounds each: idle threads pick up the race's completions at
    // once, which is when they overtake its start.
    constexpr int kCallers = 2;
    constexpr int kRounds = 5000;
    std::atomic<int> ended{0};
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            auto work_strand = asio::make_strand(io);
            for (int round = 0; round < kRounds; ++round) {
              auto raced = shapes[shape]();
              auto first = co_await std::move(raced);
              auto hop = []() -> awaitable<int> { co_return 2; };
              auto second = co_await run_on<int>(work_strand, hop);
              if (first == 1 && second == 2) ++ended;
            }
          },
          asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(kHangGuard); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), kCallers * kRounds);
  }
}

}  // namespace
}  // namespace vorn
