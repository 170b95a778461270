#pragma once
// Running a blocking call on the blocking pool and awaiting its result.
// Included only by the .cpp files that use it.

#include <exception>
#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/context_hold_impl.hpp"

namespace vorn {

/// Runs `f()` on the blocking pool; the caller's coroutine resumes on its own
/// executor with the result (an exception `f` throws is rethrown there). `f` must be
/// a named object (g++ 12 destroys a resource-owning closure twice when it is a
/// temporary in a co_await expression).
///
/// The caller's io_context may go as soon as the caller has resumed (a test, or an
/// owner that ends right after its last step), or be stopped and destroyed while
/// `f` still runs. So the pool's side holds nothing of the caller's executor: the
/// handler, its executor and the counted work travel in a HandBack made on the
/// caller's side, which the pool's thread posts to the context's plain executor
/// under a hold that the context's destruction waits for (context_hold_impl.hpp).
template <class F>
auto run_blocking(F& f) -> asio::awaitable<decltype(f())> {
  using T = decltype(f());
  auto initiate = [&f](auto handler) {
    HandBack<decltype(handler)> back(std::move(handler));
    asio::post(blocking_executor(), [&f, back = std::move(back)]() mutable {
      std::exception_ptr error;
      std::optional<T> result;
      try {
        result.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
      // The error goes with the result: an exception the pool's thread still held a
      // count of could be freed here after the caller had used it, a hand-off through
      // libstdc++'s count that ThreadSanitizer cannot see.
      std::move(back).complete(
          [error = std::move(error), result = std::move(result)](auto&& handler) mutable {
            std::move(handler)(std::move(error), std::move(result));
          });
      if (auto hook = g_blocking_hand_back_hook.load(std::memory_order_acquire)) hook();
    });
  };
  std::optional<T> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                    void(std::exception_ptr, std::optional<T>)>(
          initiate, asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace vorn
