#pragma once
// Handing results back to an io_context from a thread that does not run it (the
// blocking pool, the agent relay's threads). Included only by the .cpp files (and
// impl headers) that do so.
//
// Why the context's destruction must wait, rather than the foreign side only
// letting go of what it holds in time:
// - Whatever of the caller's executor the foreign thread still holds after the
//   hand-back is let go of too late: the caller may have resumed and ended, and its
//   owner destroyed the context, in between (met as a use after free: a strand
//   copy's strand_impl, whose destructor locks the context's strand service; Asio
//   drops a strand's impl_ even before its inner executor, and a tracked executor's
//   release counts work down on the context's scheduler).
// - Even a post to the plain executor is not over when the handler may run: Asio's
//   scheduler queues the handler, unlocks, and only then signals its condition
//   variable (detail/posix_event.hpp), so the context may go in between.
// - io_context::stop() lets run() return while work is still counted: a stopped
//   context is destroyed while a blocking call still runs, whose result then has
//   nowhere to go.
// So a thread outside the context touches it only under a hold that the context's
// destruction waits for (bounded: a stuck call must not hang its owner's exit). It
// posts to the context's plain executor, and the hop onto the caller's strand is
// made on one of the context's own threads: a strand posted to from outside may
// belong to a strand service already shut down when a stopped context is destroyed,
// and that service destroys the handler, and with it the caller's coroutine frame,
// on the posting thread while the context is being torn down. The scheduler is the
// context's first service and so the last shut down, after the wait.

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace vorn {

namespace async_detail {
struct HoldGate;
}  // namespace async_detail

/// Keeps an execution context from being destroyed while a thread outside it
/// still has something to hand back: the context's destruction waits for every
/// hold (at most `kContextHoldWait`; a stopped context's blocking call may not end
/// soon). Taken on a thread of the context; `post` and the release may run on any
/// thread, one at a time.
class ContextHold {
 public:
  /// How long a context's destruction waits for the holds on it. A hold not let go
  /// of by then gets nowhere: its `post` keeps what it was given, unrun.
  static constexpr std::chrono::seconds kContextHoldWait{5};

  /// A hold on the context of `ex`.
  explicit ContextHold(const asio::any_io_executor& ex);
  ContextHold(ContextHold&& other) noexcept;
  ContextHold& operator=(ContextHold&&) = delete;
  ContextHold(const ContextHold&) = delete;
  ContextHold& operator=(const ContextHold&) = delete;
  ~ContextHold() { release(); }

  /// Runs `(*fn)()` on one of the context's threads. false when the context was
  /// destroyed without waiting for this hold: `fn` is then kept for the life of the
  /// process, neither run nor destroyed, since either could touch the freed context.
  template <class F>
  bool post(std::unique_ptr<F> fn) {
    std::unique_lock<std::mutex> entered = enter();
    if (!entered.owns_lock()) {
      keep_forever(fn.release());
      return false;
    }
    asio::post(plain_, [fn = std::move(fn)]() mutable { (*fn)(); });
    return true;
  }

  /// Lets the context go; afterwards this hold touches nothing of it. Idempotent.
  void release() noexcept;

 private:
  /// Locks the gate; not owning when the context has gone.
  std::unique_lock<std::mutex> enter();
  static void keep_forever(void* kept);

  std::shared_ptr<async_detail::HoldGate> gate_;
  asio::any_io_executor plain_;  // the executor under every strand layer, untracked
};

/// A completion handler to be completed from a thread outside its context. Made on
/// the caller's side (where the handler's executor is copied and its work counted),
/// completed once on any thread; the handler then runs on its own executor, and its
/// context stays running until it has.
template <class Handler>
class HandBack {
 public:
  explicit HandBack(Handler handler)
      : hold_(asio::get_associated_executor(handler)),
        parts_(std::make_unique<Parts>(std::move(handler))) {}
  HandBack(HandBack&&) noexcept = default;
  HandBack& operator=(HandBack&&) = delete;
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;
  /// One never completed goes back to its context to be destroyed there.
  ~HandBack() {
    if (parts_) hand_over([](Handler&&) {});
  }

  /// Runs `finish(std::move(handler))` on the handler's executor, then lets the
  /// context go. `finish` is moved to the context; it must own what it refers to.
  template <class Finish>
  void complete(Finish finish) && {
    hand_over(std::move(finish));
  }

 private:
  struct Parts {
    explicit Parts(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    Handler handler;
    // Keeps the context running until the handler has run.
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };

  template <class Finish>
  void hand_over(Finish finish) {
    auto hop = [parts = std::move(parts_), finish = std::move(finish)]() mutable {
      // On one of the context's threads now: onto the handler's own executor.
      auto ex = asio::get_associated_executor(parts->handler);
      asio::dispatch(ex, [parts = std::move(parts), finish = std::move(finish)]() mutable {
        finish(std::move(parts->handler));
      });
    };
    hold_.post(std::make_unique<decltype(hop)>(std::move(hop)));
    hold_.release();
  }

  ContextHold hold_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vorn
