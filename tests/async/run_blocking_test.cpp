// Blocking work on the process's pool: the caller gets the value or the exception
// back on its own thread, and its io_context may go as soon as it has resumed.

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
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/async/blocking_impl.hpp"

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

// The pool's side must let go of the caller's io_context before the caller can
// resume: a late release touched an io_context its owner had already destroyed
// (a use after free under ASan, a hang at exit when it met the leak check). Each
// context is torn down the moment its caller has the value; the race is narrow, so
// several contexts at once keep the pool's threads preempted, round after round.
TEST(RunBlocking, TheCallersContextMayGoAsSoonAsTheCallerHasResumed) {
  auto owner = [](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      auto io = std::make_unique<asio::io_context>();
      std::promise<int> got;
      auto work = [round] { return round; };
      auto caller = [&]() -> asio::awaitable<void> { got.set_value(co_await run_blocking(work)); };
      asio::co_spawn(*io, caller, asio::detached);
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
  for (auto& o : owners) EXPECT_TRUE(o.get());
}

}  // namespace
}  // namespace vorn
