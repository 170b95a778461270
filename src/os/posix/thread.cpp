#include "os/thread.hpp"

#include <pthread.h>

#include <memory>

namespace vorn::os {
namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

bool start_thread(std::size_t stack_bytes, std::function<void()> fn, pthread_t& id) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, stack_bytes);
  auto* heap = new std::function<void()>(std::move(fn));
  const int rc = ::pthread_create(&id, &attr, thread_main, heap);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return false;
  }
  return true;
}

}  // namespace

bool start_detached_thread(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_t id;
  if (!start_thread(stack_bytes, std::move(fn), id)) return false;
  ::pthread_detach(id);
  return true;
}

bool run_on_thread(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_t id;
  if (!start_thread(stack_bytes, std::move(fn), id)) return false;
  ::pthread_join(id, nullptr);
  return true;
}

}  // namespace vorn::os
