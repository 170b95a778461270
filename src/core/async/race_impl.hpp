#pragma once
// Racing coroutines: the first to end without throwing wins, the others are
// cancelled and have finished when the race returns. Included only by the .cpp
// files that race (it pulls in Asio's parallel groups).
//
// Asio's cancellation slots are not safe across threads, and a race is made of
// them: the side that ends first emits into the others' slots, and each side
// installs a fresh handler in its slot at every step it awaits. On an executor
// that several threads run, the winner ends on one thread while a loser wakes up
// on another and writes its slot (measured: a use after free in a timer's
// cancellation handler, with a nested race or join as the loser as well as a
// plain side). So a race runs on a strand of its own: its start, every step of
// its sides, their ends and the cancellations they emit go one at a time, and the
// caller's cancellation is handed over on that strand (run_on). The strand runs
// on the caller's executor, so a race started on a strand keeps its sides there.
// (Nor is the race Asio's `||`, which registers in the caller's slot only after
// starting the sides, when they may already have ended and resumed the caller
// on another thread.)

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/run_on_impl.hpp"

namespace vorn {

namespace async_detail {

/// What a side of a race gives: its value, or std::monostate for a side of void.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The group needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<RaceValue<T>>> race_side(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::optional<std::monostate>(std::in_place);
  } else {
    std::optional<T> r(co_await std::move(op));
    co_return r;
  }
}

// The winner among the group's results (order, e0, r0, e1, r1, ...): the first in
// order that did not throw. When every side threw, the first one's exception.
template <class Variant, std::size_t N, class Results, std::size_t... I>
Variant race_winner(Results& results, std::index_sequence<I...>) {
  const std::array<std::size_t, N>& order = std::get<0>(results);
  const std::array<std::exception_ptr, N> errors{std::get<1 + 2 * I>(results)...};
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t i = order[k];
    if (errors[i]) continue;
    std::optional<Variant> won;
    ((i == I ? (void)won.emplace(std::in_place_index<I>,
                                 std::move(*std::get<2 + 2 * I>(results)))
             : (void)0),
     ...);
    return std::move(*won);
  }
  std::rethrow_exception(errors[order[0]]);
}

}  // namespace async_detail

namespace async_detail {

/// What a parallel group of sides gives: the completion order, then each side's
/// exception and value.
template <class... T>
using GroupResults = decltype(std::tuple_cat(
    std::declval<std::tuple<std::array<std::size_t, sizeof...(T)>>>(),
    std::declval<std::tuple<std::exception_ptr, std::optional<RaceValue<T>>>>()...));

// Runs `ops` as one parallel group on a strand of its own, made on the caller's
// executor; the caller's cancellation reaches the group on that strand.
template <class Condition, class... T>
asio::awaitable<GroupResults<T...>> run_group(Condition condition, asio::awaitable<T>... ops) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto on_strand = [&]() -> asio::awaitable<GroupResults<T...>> {
    // The strand: the sides run on it, and their ends reach the group on it.
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, race_side(std::move(ops)), asio::experimental::deferred)...);
    auto results = co_await group.async_wait(condition, asio::use_awaitable);
    co_return results;
  };
  auto results = co_await run_on<GroupResults<T...>>(strand, on_strand);
  co_return results;
}

template <std::size_t N, class Results, std::size_t... I>
std::tuple<std::remove_reference_t<decltype(*std::get<2 + 2 * I>(std::declval<Results&>()))>...>
all_values(Results& results, std::index_sequence<I...>) {
  const std::array<std::size_t, N>& order = std::get<0>(results);
  const std::array<std::exception_ptr, N> errors{std::get<1 + 2 * I>(results)...};
  for (std::size_t k = 0; k < N; ++k) {
    if (errors[order[k]]) std::rethrow_exception(errors[order[k]]);
  }
  return {std::move(*std::get<2 + 2 * I>(results))...};
}

}  // namespace async_detail

/// The value of whichever of `ops` ends first without throwing, at its index
/// (std::monostate for a side of void); the others are cancelled and have ended
/// when this returns. When every side throws, the first exception is thrown.
/// Asio's `a || b`, safe on an executor that several threads run without a strand.
template <class... T>
asio::awaitable<std::variant<async_detail::RaceValue<T>...>> race(asio::awaitable<T>... ops) {
  static_assert(sizeof...(T) >= 2, "a race needs two sides");
  using Variant = std::variant<async_detail::RaceValue<T>...>;
  auto running = async_detail::run_group(asio::experimental::wait_for_one_success(),
                                         std::move(ops)...);
  auto results = co_await std::move(running);
  co_return async_detail::race_winner<Variant, sizeof...(T)>(
      results, std::make_index_sequence<sizeof...(T)>());
}

/// The values of all of `ops` (std::monostate for a side of void) once every one
/// has ended; the first that throws cancels the others and its exception is thrown.
/// Asio's `a && b`, safe the same way.
template <class... T>
asio::awaitable<std::tuple<async_detail::RaceValue<T>...>> join_all(asio::awaitable<T>... ops) {
  static_assert(sizeof...(T) >= 2, "join_all needs two sides");
  auto running = async_detail::run_group(asio::experimental::wait_for_one_error(),
                                         std::move(ops)...);
  auto results = co_await std::move(running);
  co_return async_detail::all_values<sizeof...(T)>(results,
                                                   std::make_index_sequence<sizeof...(T)>());
}

}  // namespace vorn
