#pragma once
// Copying bytes between a channel and a local stream (a TCP socket, one end of
// a socketpair), one direction per coroutine. Template bodies: included only
// by the engine/ssh .cpp files that pump a channel.

#include <cstddef>
#include <exception>
#include <span>
#include <string_view>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "engine/ssh/channel.hpp"

namespace vorn {

/// Bytes moved per read, in either direction.
inline constexpr std::size_t kPumpChunkBytes = 32768;

/// How one direction of a pump ended.
enum class PumpEnd {
  kEnd,         // the source reached its end
  kReadError,   // reading the source failed
  kWriteError,  // writing the destination failed
};

/// Copies what `stream` sends into the channel until the stream ends or fails
/// to read; the channel then gets EOF. Returns without EOF when a write to the
/// channel fails.
template <class Stream>
asio::awaitable<PumpEnd> pump_stream_to_channel(Stream& stream, Channel& channel) {
  char buf[kPumpChunkBytes];
  PumpEnd end = PumpEnd::kEnd;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::eof) end = PumpEnd::kReadError;
    if (ec || n == 0) break;
    auto written = co_await channel.write(std::string_view(buf, n));
    if (!written.ok()) co_return PumpEnd::kWriteError;
  }
  (void)co_await channel.send_eof();
  co_return end;
}

/// Copies the channel's bytes to `stream` until the channel ends or fails to
/// read, or a write to the stream fails.
template <class Stream>
asio::awaitable<PumpEnd> pump_channel_to_stream(Channel& channel, Stream& stream) {
  char buf[kPumpChunkBytes];
  for (;;) {
    auto r = co_await channel.read(std::span<char>(buf, sizeof buf));
    if (!r.ok()) co_return PumpEnd::kReadError;
    if (*r == 0) co_return PumpEnd::kEnd;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(buf, *r),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return PumpEnd::kWriteError;
  }
}

/// Carries a TCP-like stream and a channel both ways until both directions have
/// ended. A direction that reaches its source's end passes it on (EOF to the
/// channel, the send half shut down on the stream) and the other goes on; the
/// first read or write error cancels both. True when neither failed. Run it on a
/// strand: the directions run beside each other and one cancels the other.
template <class Stream>
asio::awaitable<bool> copy_both_ways(Stream& stream, Channel& channel) {
  auto up = [&]() -> asio::awaitable<bool> {
    co_return co_await pump_stream_to_channel(stream, channel) == PumpEnd::kEnd;
  };
  auto down = [&]() -> asio::awaitable<bool> {
    if (co_await pump_channel_to_stream(channel, stream) != PumpEnd::kEnd) co_return false;
    std::error_code ignored;
    stream.shutdown(Stream::shutdown_send, ignored);
    co_return true;
  };
  // Each direction completes with (exception, clean end); a failed one cancels the other.
  auto first_failure_cancels = [](std::exception_ptr e, bool clean) {
    return e || !clean ? asio::cancellation_type::all : asio::cancellation_type::none;
  };
  auto ex = co_await asio::this_coro::executor;
  // Named first: g++ 12 mishandles class temporaries inside a co_await expression.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, up(), asio::experimental::deferred),
      asio::co_spawn(ex, down(), asio::experimental::deferred));
  auto [order, e1, up_ok, e2, down_ok] =
      co_await group.async_wait(first_failure_cancels, asio::use_awaitable);
  (void)order;
  co_return !e1 && !e2 && up_ok && down_ok;
}

}  // namespace vorn
