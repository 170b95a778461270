#pragma once
// Running a piece of work on a connection's strand from any coroutine.
// Included only by the engine/ssh .cpp files that hop onto a strand.

#include "core/async/run_on_impl.hpp"
#include "engine/ssh/connection_actor.hpp"

namespace vorn {

/// Runs `f()` (a coroutine returning T) on the session's strand and returns
/// its result. Cancelling the caller cancels the work (by an emit on the
/// strand); the work then reports cancellation as a value instead of an
/// exception.
///
/// `f` must be a named object: g++ 12 destroys a closure that owns resources
/// twice when the closure is a temporary inside a co_await expression.
template <class T, class F>
asio::awaitable<T> on_strand(SshSession& session, F& f) {
  co_return co_await run_on<T>(session.strand(), f);
}

}  // namespace vorn
