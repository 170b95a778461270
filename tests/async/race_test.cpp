// Races and joins of coroutines on an executor that several threads run: who
// wins, what a side that throws does, and that the losers have ended when the
// race returns. (The stress of a caller that goes on at once after a race is the
// deadline race's, in run_on_test.cpp.)

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/async/race_impl.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

constexpr auto kForever = 1h;  // a side that only ends when cancelled

// Sleeps `d`; counts itself ended however it ends (cancelled or not).
awaitable<void> nap(std::chrono::steady_clock::duration d, std::atomic<int>& ended) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{ended};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

awaitable<int> value_after(int v, std::chrono::steady_clock::duration d, std::atomic<int>& ended) {
  co_await nap(d, ended);
  co_return v;
}

awaitable<int> throws_after(std::chrono::steady_clock::duration d, std::atomic<int>& ended) {
  co_await nap(d, ended);
  throw std::runtime_error("side failed");
}

// Runs `body` on an io_context of four threads and gives its text.
std::string run(const std::function<awaitable<std::string>()>& body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, body(), asio::use_future);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  try {
    return done.get();
  } catch (const std::exception& e) {
    return std::string("threw: ") + e.what();
  }
}

TEST(Race, TheFirstSideToEndWithoutThrowingWinsAndTheOthersHaveEnded) {
  struct Case {
    const char* name;
    std::function<awaitable<std::string>(std::atomic<int>&)> body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a value beats a nap",
       [](std::atomic<int>& ended) -> awaitable<std::string> {
         auto raced = race(value_after(7, 0ms, ended), nap(kForever, ended));
         auto won = co_await std::move(raced);
         co_return std::to_string(won.index()) + ":" + std::to_string(std::get<0>(won));
       },
       "0:7"},
      {"a void side wins at its index",
       [](std::atomic<int>& ended) -> awaitable<std::string> {
         auto raced = race(value_after(7, kForever, ended), nap(kForever, ended), nap(0ms, ended));
         auto won = co_await std::move(raced);
         co_return std::to_string(won.index());
       },
       "2"},
      {"a side that throws lets the next one win",
       [](std::atomic<int>& ended) -> awaitable<std::string> {
         auto raced = race(throws_after(0ms, ended), value_after(3, 20ms, ended));
         auto won = co_await std::move(raced);
         co_return std::to_string(won.index()) + ":" + std::to_string(std::get<1>(won));
       },
       "1:3"},
      {"every side throws: the first exception",
       [](std::atomic<int>& ended) -> awaitable<std::string> {
         auto raced = race(throws_after(0ms, ended), throws_after(10ms, ended));
         (void)co_await std::move(raced);
         co_return "no throw";
       },
       "threw: side failed"},
      {"join_all gives every value",
       [](std::atomic<int>& ended) -> awaitable<std::string> {
         auto joined = join_all(value_after(1, 10ms, ended), nap(0ms, ended),
                                value_after(2, 0ms, ended));
         auto [a, none, b] = co_await std::move(joined);
         (void)none;
         co_return std::to_string(a) + "," + std::to_string(b);
       },
       "1,2"},
      {"join_all: a side that throws cancels the others",
       [](std::atomic<int>& ended) -> awaitable<std::string> {
         auto joined = join_all(nap(kForever, ended), throws_after(0ms, ended));
         (void)co_await std::move(joined);
         co_return "no throw";
       },
       "threw: side failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ended{0};
    std::atomic<int> ended_at_return{-1};
    const std::string got = run([&]() -> awaitable<std::string> {
      struct Mark {
        std::atomic<int>& ended;
        std::atomic<int>& at;
        ~Mark() { at = ended.load(); }
      } mark{ended, ended_at_return};
      auto body = c.body(ended);
      co_return co_await std::move(body);
    });
    EXPECT_EQ(got, c.want);
    // Every side that started a nap had ended it before the race returned.
    EXPECT_EQ(ended_at_return.load(), ended.load());
  }
}

// Waits a zero timer `n` times: each wait installs a fresh handler in the side's
// cancellation slot, on whichever thread the side woke up on. Counts itself ended.
awaitable<void> ticks(int n, std::atomic<int>& ended) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{ended};
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < n; ++i) {
    t.expires_after(0ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

awaitable<int> quick() { co_return 1; }

// Races on a plain executor that four threads run, whose rival side ends the moment
// it starts: its end cancels the other sides from one thread while they wake up and
// install their next handlers on others, nested races and joins included. Every
// round must end, with every side ended before its race returns.
TEST(Race, ARivalThatEndsAtOnceCancelsSidesWakingUpOnOtherThreads) {
  const std::vector<std::pair<const char*, std::function<awaitable<void>(std::atomic<int>&)>>>
      shapes = {
          {"race(a, x)",
           [](std::atomic<int>& ended) -> awaitable<void> {
             auto raced = race(ticks(3, ended), quick());
             (void)co_await std::move(raced);
           }},
          {"race(join_all(a, b), x)",
           [](std::atomic<int>& ended) -> awaitable<void> {
             auto raced = race(join_all(ticks(3, ended), ticks(3, ended)), quick());
             (void)co_await std::move(raced);
           }},
          {"race(x, race(a, b))",
           [](std::atomic<int>& ended) -> awaitable<void> {
             auto raced = race(quick(), race(ticks(3, ended), ticks(5, ended)));
             (void)co_await std::move(raced);
           }},
      };
  for (const auto& [name, shape] : shapes) {
    SCOPED_TRACE(name);
    asio::io_context io;
    constexpr int kCallers = 2;
    constexpr int kRounds = 1000;
    std::atomic<int> rounds{0};
    std::atomic<int> unfinished_sides{0};
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
              std::atomic<int> ended{0};
              auto raced = shape(ended);
              co_await std::move(raced);
              // The sides' counts are all in: each side ended before the race returned.
              const int at_return = ended.load();
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              if (ended.load() != at_return) ++unfinished_sides;
              ++rounds;
            }
          },
          asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(kForever); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(rounds.load(), kCallers * kRounds) << "rounds left waiting on a lost cancellation";
    EXPECT_EQ(unfinished_sides.load(), 0);
  }
}

}  // namespace
}  // namespace vorn
