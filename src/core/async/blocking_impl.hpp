#pragma once
// Running a blocking call on the blocking pool and awaiting its result.
// Included only by the .cpp files that use it.

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/blocking.hpp"

namespace vorn {

/// Runs `f()` on the blocking pool; the caller's coroutine resumes on its own
/// executor with the result. `f` must be a named object (g++ 12 destroys a
/// resource-owning closure twice when it is a temporary in a co_await expression).
template <class F>
auto run_blocking(F& f) -> asio::awaitable<decltype(f())> {
  using T = decltype(f());
  // co_spawn needs a default-constructible result: carry T in an optional.
  auto work = [&f]() -> asio::awaitable<std::optional<T>> { co_return std::optional<T>(f()); };
  std::optional<T> result = co_await asio::co_spawn(blocking_executor(), work, asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace vorn
