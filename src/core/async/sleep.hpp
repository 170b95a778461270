#pragma once
// A pause in a coroutine: a timer on the coroutine's own executor, awaited.
// Cancelling the coroutine ends the pause early; it never throws for that, and
// the caller decides what an early end means to it (most carry on and meet the
// cancellation at their next step).

#include <chrono>

#include <asio/awaitable.hpp>

namespace vorn {

/// Waits `d`. True when the time passed, false when the wait was cut short.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d);

/// Waits until `t` (at once when it has passed), as sleep_for.
asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point t);

}  // namespace vorn
