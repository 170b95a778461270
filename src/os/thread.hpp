#pragma once
// Threads with a stack size of our choosing (std::thread has no such knob).

#include <cstddef>
#include <functional>

namespace vorn::os {

/// Starts a detached thread running fn on a stack of `stack_bytes`; false when
/// the system refused to create it.
bool start_detached_thread(std::size_t stack_bytes, std::function<void()> fn);

/// Runs fn on a new thread with a stack of `stack_bytes` and waits for it;
/// false when the thread could not be created (fn did not run).
bool run_on_thread(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace vorn::os
