/*
 * Runs each spawned coroutine on its own strand and tracks it in a table that the group, its
 * waiters and the completion handlers share. spawn enters a task before starting it; finish takes
 * it out at its end, updates the counters and signals the change that wait sleeps on.
 */
#include "core/async/task_group.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "core/async/lasting_strand_impl.hpp"
#include "core/async/notifier.hpp"

namespace vorn {
namespace async_detail {

class TaskGroupCore {
 public:
  struct Task {
    asio::strand<asio::any_io_executor> strand;
    // Shared with the posted emits, which may run after finish has erased the entry.
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  explicit TaskGroupCore(asio::any_io_executor e) : ex(std::move(e)) {}

  asio::any_io_executor ex;
  mutable std::mutex mutex;  // held for one table change, never across a wait
  std::map<std::uint64_t, Task> tasks;
  std::uint64_t next_id = 0;
  std::size_t failed = 0;
  std::size_t ended_uncollected = 0;
  ChangeSignal changed;  // one change per finished task

  void finish(std::uint64_t id, bool threw) {
    {
      std::lock_guard lock(mutex);
      auto it = tasks.find(id);
      // Runs on the task's strand, where the cancel emits run too, so the slot
      // is never cleared while an emit is in progress.
      if (it != tasks.end()) {
        it->second.signal->slot().clear();
        tasks.erase(it);
      }
      if (threw) ++failed;
      ++ended_uncollected;
    }
    // Comes after the erase, since a woken wait() reads the table again.
    changed.notify();
  }

  void cancel_all() {
    std::lock_guard lock(mutex);
    for (auto& [id, task] : tasks) {
      // Posting only queues the emit, so no task code runs under the mutex held here.
      asio::post(task.strand,
                 [sig = task.signal] { sig->emit(asio::cancellation_type::terminal); });
    }
  }
};

}  // namespace async_detail

TaskGroup::TaskGroup(asio::any_io_executor ex)
    : core_(std::make_shared<async_detail::TaskGroupCore>(std::move(ex))) {}

TaskGroup::~TaskGroup() { core_->cancel_all(); }

void TaskGroup::spawn(std::function<asio::awaitable<void>()> make) {
  async_detail::TaskGroupCore::Task task{make_lasting_strand(core_->ex),
                                         std::make_shared<asio::cancellation_signal>()};
  std::uint64_t id;
  {
    std::lock_guard lock(core_->mutex);
    id = core_->next_id++;
    // Entered before co_spawn: a task ending at once on another thread would otherwise find no
    // entry to erase, and the late one would keep wait() from returning.
    core_->tasks.emplace(id, task);
  }
  asio::co_spawn(
      task.strand, std::move(make),
      asio::bind_cancellation_slot(task.signal->slot(), [core = core_, id](std::exception_ptr e) {
        core->finish(id, e != nullptr);
      }));
}

void TaskGroup::cancel() { core_->cancel_all(); }

asio::awaitable<Result<void>> TaskGroup::wait() {
  auto core = core_;
  for (;;) {
    // Read before the table: if the last task ends after the check, the count moves from 7 to 8,
    // say, and wait_change(7) returns at once.
    std::uint64_t seen = core->changed.generation();
    {
      std::lock_guard lock(core->mutex);
      if (core->tasks.empty()) co_return ok_result();
    }
    VORN_CO_TRY(co_await core->changed.wait_change(seen));
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(core_->mutex);
  return core_->tasks.size();
}

std::size_t TaskGroup::collect_finished() {
  std::lock_guard lock(core_->mutex);
  return std::exchange(core_->ended_uncollected, 0);
}

std::size_t TaskGroup::uncollected() const {
  std::lock_guard lock(core_->mutex);
  // finish moves a task between the two terms under one lock: of three spawned with one ended,
  // this is 2 + 1, then 2 once collected.
  return core_->tasks.size() + core_->ended_uncollected;
}

std::size_t TaskGroup::failed() const {
  std::lock_guard lock(core_->mutex);
  return core_->failed;
}

}  // namespace vorn
