/*
 * Keeps an operation's progress map and send flags under one mutex, and its cancel flag in a
 * Notifier. begin_send and close_unsent settle under that mutex whether the operation sends or
 * closes: whichever comes first makes the other return false, so sending_ and closed_ are never
 * both true.
 */
#include "engine/exec/operation_live.hpp"

namespace vorn {

void OperationLive::set_progress(const std::string& alias, Progress p) {
  std::lock_guard lock(progress_mutex_);
  progress_[alias] = std::move(p);
}

void OperationLive::record_host_state(const std::string& alias, const std::string& state) {
  std::lock_guard lock(progress_mutex_);
  // An existing entry keeps its other fields; only the state changes.
  progress_[alias].state = state;
}

std::map<std::string, Progress> OperationLive::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void OperationLive::mark_admitted() {
  std::lock_guard lock(progress_mutex_);
  admitted_ = true;
}

bool OperationLive::admitted() const {
  std::lock_guard lock(progress_mutex_);
  return admitted_ || sending_;
}

bool OperationLive::begin_send() {
  std::lock_guard lock(progress_mutex_);
  if (closed_) return false;
  sending_ = true;
  return true;
}

bool OperationLive::close_unsent() {
  std::lock_guard lock(progress_mutex_);
  if (!sending_) closed_ = true;
  return closed_;
}

bool OperationLive::closed_unsent() const {
  std::lock_guard lock(progress_mutex_);
  return closed_;
}

// Taking live by value lets the coroutine's own reference keep cancel_ alive through the wait.
asio::awaitable<void> wait_exec_cancel(std::shared_ptr<OperationLive> live) {
  if (live) {
    (void)co_await live->cancel_.wait();
    co_return;
  }
  // No operation: a source that never fires, ended only by the caller's cancellation.
  Notifier never;
  (void)co_await never.wait();
}

}  // namespace vorn
