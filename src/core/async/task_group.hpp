#pragma once
// A set of coroutines started together: each runs on its own strand of the
// given executor, `cancel` asks all of them to stop, `wait` returns when none
// is left. Destroying the group cancels what still runs.

#include <cstddef>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/result.hpp"

namespace vorn {

namespace async_detail {
class TaskGroupCore;
}

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts `make()` as a task of the group. An exception escaping the task is
  /// a bug; it is counted and the task ends.
  void spawn(std::function<asio::awaitable<void>()> make);
  /// Terminal cancellation to every running task (tasks spawned later run normally).
  void cancel();
  /// Returns when no task runs; fails only with `cancelled_error()`.
  asio::awaitable<Result<void>> wait();

  std::size_t running() const;
  /// Takes note of the tasks that have ended since the last call, without
  /// waiting; returns how many.
  std::size_t collect_finished();
  /// Tasks spawned and not yet collected: those running and those that ended
  /// since the last collect_finished.
  std::size_t uncollected() const;
  /// Tasks that ended by an exception.
  std::size_t failed() const;

 private:
  std::shared_ptr<async_detail::TaskGroupCore> core_;
};

}  // namespace vorn
