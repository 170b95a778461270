#pragma once
// Running a piece of work on a connection's strand from any coroutine.
// Included only by the engine/ssh .cpp files that hop onto a strand.

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/ssh/session_access.hpp"

namespace vorn {

/// Runs `f()` (a coroutine returning T) on the session's strand and returns
/// its result. Cancelling the caller cancels the work; the work then reports
/// cancellation as a value instead of an exception.
///
/// `f` must be a named object: g++ 12 destroys a closure that owns resources
/// twice when the closure is a temporary inside a co_await expression.
template <class T, class F>
asio::awaitable<T> on_strand(SshSession& session, F& f) {
  // co_spawn needs a default-constructible result: carry T in an optional.
  auto work = [&f]() -> asio::awaitable<std::optional<T>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<T> result(co_await f());
    co_return result;
  };
  std::optional<T> result = co_await asio::co_spawn(session.strand(), work, asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace vorn
