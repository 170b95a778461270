/*
 * Runs an io_context on several threads; teardown drops the work guard, lets them drain, and stops
 * the context after about 5 s if needed.
 */
#include "env/test_workers.hpp"

#include <chrono>

namespace vorn::test {

TestWorkers::TestWorkers(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestWorkers::~TestWorkers() {
  work_.reset();
  std::thread watchdog([this] {
    for (int i = 0; i < 500 && !io_.stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
  });
  for (auto& t : threads_) t.join();
  watchdog.join();
}

}  // namespace vorn::test
