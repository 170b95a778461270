#pragma once
// Running a coroutine on a strand and awaiting its result, with the caller's
// cancellation handed over on that strand. Included only by the .cpp files (and
// engine-internal impl headers) that hop onto a strand.
//
// Asio's cancellation slots are not safe across threads: a handler in a slot is
// destroyed by the thread that completes the awaited step while another thread
// emits into it (measured: a use after free in a waiter's cancel handler, and a
// wait that missed its cancellation for good because the emit fell between the
// waiter's check of its cancellation state and its handler's installation). So
// the caller's cancellation never reaches the work directly: it is posted onto
// the work's strand and emitted there, between the work's own steps.

#include <memory>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn {
namespace async_detail {

/// Sits in the caller's cancellation slot while the work runs: forwards each
/// cancellation to the work's strand.
template <class Strand>
class PostedCancel {
 public:
  PostedCancel(Strand strand, std::shared_ptr<asio::cancellation_signal> signal)
      : strand_(std::move(strand)), signal_(std::move(signal)) {}
  void operator()(asio::cancellation_type_t type) {
    asio::post(strand_, [signal = signal_, type] { signal->emit(type); });
  }

 private:
  Strand strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

}  // namespace async_detail

/// Runs `f()` (a coroutine returning T) on `strand` and returns its result; the
/// caller resumes on its own executor. Cancelling the caller cancels the work by
/// an emit on `strand`, also when the caller was cancelled before it got here.
/// The work sees cancellation as a value only if it does not throw on it: it
/// runs with `throw_if_cancelled(false)`.
///
/// `f` must be a named object: g++ 12 destroys a closure that owns resources
/// twice when the closure is a temporary inside a co_await expression.
template <class T, class Strand, class F>
asio::awaitable<T> run_on(Strand strand, F& f) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_type_t early = cs.cancelled();
  // Outlives both sides: a posted emit may run after the work has ended.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_slot slot = cs.slot();
  if (slot.is_connected()) {
    slot.template emplace<async_detail::PostedCancel<Strand>>(strand, signal);
  }
  // co_spawn needs a default-constructible result: carry T in an optional.
  auto work = [&f, signal, early]() -> asio::awaitable<std::optional<T>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    // A cancellation that came before the hop is the work's from its first wait on.
    if (early != asio::cancellation_type::none) signal->emit(early);
    std::optional<T> result(co_await f());
    co_return result;
  };
  std::optional<T> result = co_await asio::co_spawn(
      strand, work, asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  co_return std::move(*result);
}

}  // namespace vorn
