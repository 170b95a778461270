#pragma once
// An io_context kept running on worker threads for a whole benchmark, so that a
// connection made in one round serves the next and rounds of other sides can run
// in between: run() blocks the caller until one coroutine has finished.

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace vorn::bench {

class IoRunner {
 public:
  explicit IoRunner(int threads = 4) : tids_(threads) {
    std::latch started(threads);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i, &started] {
        tids_[i] = ::gettid();
        started.count_down();
        io_.run();
      });
    }
    started.wait();
    for (auto& t : threads_) {
      clockid_t id{};
      if (::pthread_getcpuclockid(t.native_handle(), &id) == 0) clocks_.push_back(id);
    }
  }
  ~IoRunner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    auto wrapper = [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(task)); };
    asio::co_spawn(io_, wrapper, asio::detached);
    return result.get();
  }

  /// CPU time spent so far by the runner's threads, in ms. Unlike the process's
  /// clock it leaves out the benchmark's own thread (spawning and waiting for
  /// the programs of other sides).
  double cpu_ms() const {
    double sum = 0;
    for (clockid_t id : clocks_) {
      timespec ts{};
      if (::clock_gettime(id, &ts) == 0) sum += ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    }
    return sum;
  }

  /// Context switches so far of the runner's threads (each one a sleep or a
  /// wake-up handed to the kernel): a count the load moves less than a CPU time.
  double switches() const {
    double sum = 0;
    for (pid_t tid : tids_) {
      std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.starts_with("voluntary_ctxt_switches:") ||
            line.starts_with("nonvoluntary_ctxt_switches:")) {
          sum += std::stod(line.substr(line.find(':') + 1));
        }
      }
    }
    return sum;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<pid_t> tids_;
  std::vector<std::thread> threads_;
  std::vector<clockid_t> clocks_;
};

}  // namespace vorn::bench
