#pragma once
// Racing coroutines: the first to end without throwing wins, the others are
// cancelled and have finished when the race returns. Included only by the .cpp
// files that race (it pulls in Asio's parallel groups).
//
// The race is a parallel group, not Asio's `||`: a group registers its
// cancellation handler in the caller's slot only after it has started every
// side, and on an executor that several threads run, the sides can end and
// resume the caller on another thread before that registration. The caller's
// next step then installs its own handler in the same slot at the same moment:
// one of the two is lost (a leak of all it holds, or a later cancellation that
// reaches nothing). So the group registers in a signal of the race's own,
// forwarded from the caller's slot before the group starts.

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
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

/// Sits in the caller's slot during a race: hands each cancellation to the race's
/// own signal.
class ForwardCancel {
 public:
  explicit ForwardCancel(std::shared_ptr<asio::cancellation_signal> to) : to_(std::move(to)) {}
  void operator()(asio::cancellation_type_t type) { to_->emit(type); }

 private:
  std::shared_ptr<asio::cancellation_signal> to_;
};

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

// Runs `ops` as one parallel group that registers its cancellation in a signal
// of its own, forwarded from the caller's slot before the group starts.
template <class Condition, class... T>
asio::awaitable<GroupResults<T...>> run_group(Condition condition, asio::awaitable<T>... ops) {
  auto ex = co_await asio::this_coro::executor;
  // Outlives the group's start: its condition holds it, and the group keeps its
  // condition until the start is over, also when the group has ended before.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.slot().is_connected()) cs.slot().template emplace<ForwardCancel>(signal);
  auto held_condition = [signal, condition](auto&&... result) { return condition(result...); };
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, race_side(std::move(ops)), asio::experimental::deferred)...);
  auto results = co_await group.async_wait(
      held_condition, asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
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
/// Asio's `a || b` with the cancellation kept out of the caller's slot: use this
/// wherever the caller may run on several threads without a strand.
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
/// Asio's `a && b` with the cancellation kept out of the caller's slot.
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
