#pragma once
// Racing a coroutine against a deadline. Included only by the .cpp files that
// use it (it pulls in Asio's parallel groups and awaitable operators).
//
// The race is a parallel group, not Asio's `||`: a group registers its
// cancellation handler in the caller's slot only after it has started both
// sides, and on an executor that several threads run, both sides can end and
// resume the caller on another thread before that registration. The caller's
// next step then installs its own handler in the same slot at the same moment:
// one of the two is lost (a leak of all it holds, or a later cancellation that
// reaches nothing). So the group registers in a signal of the race's own,
// forwarded from the caller's slot before the group starts.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn {

namespace async_detail {
// The group needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  std::optional<T> r(co_await std::move(op));
  co_return r;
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
}  // namespace async_detail

/// The result of `op`, or none when the deadline passed first; `op` is then
/// cancelled and has finished (its resources released) when this returns.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op,
                                                std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto work = async_detail::as_optional(std::move(op));
  // Outlives the group's start: its condition holds it, and the group keeps its
  // condition until the start is over, also when the race has ended before.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.slot().is_connected()) cs.slot().template emplace<async_detail::ForwardCancel>(signal);
  auto first_success_cancels = [signal](auto&&... result) {
    return asio::experimental::wait_for_one_success()(result...);
  };
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(work), asio::experimental::deferred),
      asio::co_spawn(ex, std::move(wait), asio::experimental::deferred));
  auto [order, e_work, r_work, e_wait, r_wait] = co_await group.async_wait(
      first_success_cancels, asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  (void)e_wait;
  (void)r_wait;
  // As Asio's `||`: the work's result when it ended first without throwing; a
  // work that threw lets the deadline win.
  if (order[0] == 0 && !e_work) co_return std::move(r_work);
  co_return std::nullopt;
}

}  // namespace vorn
