#pragma once
// An io_context with worker threads that live as long as the object, like the
// daemon's workers, for tests whose connections outlive one coroutine.

#include <future>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace vorn::test {

class TestWorkers {
 public:
  explicit TestWorkers(int threads);
  /// Lets what is left wind down (closing channels, cancelled pumps) the way the
  /// daemon would, then stops whatever still waits after 5 s.
  ~TestWorkers();
  TestWorkers(const TestWorkers&) = delete;
  TestWorkers& operator=(const TestWorkers&) = delete;

  /// Runs `task` on the workers and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    auto wrapper = [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(task)); };
    asio::co_spawn(io_, wrapper, asio::detached);
    return result.get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace vorn::test
