#include "core/async/child_wait.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/cancel.hpp"

namespace vorn {

asio::awaitable<Result<os::ExitStatus>> wait_exit(os::ChildProcess& child) {
  if (auto s = child.try_wait()) co_return *s;
  if (!child.valid()) co_return Error::internal("wait for a child that was never started");
  std::error_code ec;
  os::UniqueFd watch = os::dup_fd(child.pidfd(), ec);
  if (ec) co_return Error::from_io(ec.value());
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, watch.release());
  for (;;) {
    auto [wait_ec] = co_await sd.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    if (auto s = child.try_wait()) co_return *s;
    if (wait_ec == asio::error::operation_aborted) co_return cancelled_error();
    if (wait_ec) co_return Error::from_io(wait_ec.value());
  }
}

}  // namespace vorn
