#pragma once
// Running a blocking call on the blocking pool and awaiting its result.
// Included only by the .cpp files that use it.

#include <exception>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/blocking.hpp"

namespace vorn {

/// Runs `f()` on the blocking pool; the caller's coroutine resumes on its own
/// executor with the result (an exception `f` throws is rethrown there). `f` must be
/// a named object (g++ 12 destroys a resource-owning closure twice when it is a
/// temporary in a co_await expression).
///
/// Not a co_spawn onto the pool: its frame ends on the pool's thread after it has
/// posted the result, and only then lets go of the caller's executor. Once the
/// caller has resumed, its io_context may already be gone (a test, or the daemon,
/// that ends right after the last step), and that late release was a use after free
/// of the io_context. Here the caller's executor is held by the posted result itself
/// and let go on the caller's side, so the pool's thread touches nothing of the
/// caller's context after the post.
template <class F>
auto run_blocking(F& f) -> asio::awaitable<decltype(f())> {
  using T = decltype(f());
  auto initiate = [&f](auto handler) {
    // Keeps the caller's io_context running until the result is back.
    auto back = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(blocking_executor(), [&f, handler = std::move(handler),
                                     back = std::move(back)]() mutable {
      std::exception_ptr error;
      std::optional<T> result;
      try {
        result.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
      // An untracked copy to post with: the tracked one moves into the posted
      // result, so nothing left on this thread refers to the caller's context.
      auto target = asio::prefer(back, asio::execution::outstanding_work.untracked);
      asio::post(target, [handler = std::move(handler), back = std::move(back), error,
                          result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  };
  std::optional<T> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                    void(std::exception_ptr, std::optional<T>)>(
          initiate, asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace vorn
