#pragma once
// Racing a coroutine against a deadline. Included only by the .cpp files that
// use it (it pulls in Asio's awaitable operators).

#include <chrono>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn {

namespace async_detail {
// The awaitable operators need a default-constructible result.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  std::optional<T> r(co_await std::move(op));
  co_return r;
}
}  // namespace async_detail

/// The result of `op`, or none when the deadline passed first; `op` is then
/// cancelled and has finished (its resources released) when this returns.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op,
                                                std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto work = async_detail::as_optional(std::move(op));
  auto r = co_await (std::move(work) || std::move(wait));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace vorn
