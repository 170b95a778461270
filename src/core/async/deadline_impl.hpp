#pragma once
// Racing a coroutine against a deadline. Included only by the .cpp files that
// use it (it pulls in Asio's parallel groups and awaitable operators). The race
// itself is `race` (race_impl.hpp), which keeps its cancellation out of the
// caller's slot.

#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/race_impl.hpp"

namespace vorn {

namespace async_detail {
// The group needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  std::optional<T> r(co_await std::move(op));
  co_return r;
}
}  // namespace async_detail

/// The result of `op`, or none when the deadline passed first; `op` is then
/// cancelled and has finished (its resources released) when this returns.
/// A work that throws lets the deadline win.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op,
                                                std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto raced = race(std::move(op), std::move(wait));
  auto won = co_await std::move(raced);
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::nullopt;
}

}  // namespace vorn
