#pragma once
// Copying bytes between a channel and a local stream (a TCP socket, one end of
// a socketpair), one direction per coroutine. Template bodies: included only
// by the engine/ssh .cpp files that pump a channel.

#include <cstddef>
#include <span>
#include <string_view>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "engine/ssh/channel.hpp"

namespace vorn {

/// Bytes moved per read, in either direction.
inline constexpr std::size_t kPumpChunkBytes = 32768;

/// Copies what `stream` sends into the channel until the stream ends or fails
/// to read; the channel then gets EOF. Returns without EOF when a write to the
/// channel fails.
template <class Stream>
asio::awaitable<void> pump_stream_to_channel(Stream& stream, Channel& channel) {
  char buf[kPumpChunkBytes];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto written = co_await channel.write(std::string_view(buf, n));
    if (!written.ok()) co_return;
  }
  (void)co_await channel.send_eof();
}

/// Copies the channel's bytes to `stream` until the channel ends or fails to
/// read (true), or a write to the stream fails (false).
template <class Stream>
asio::awaitable<bool> pump_channel_to_stream(Channel& channel, Stream& stream) {
  char buf[kPumpChunkBytes];
  for (;;) {
    auto r = co_await channel.read(std::span<char>(buf, sizeof buf));
    if (!r.ok() || *r == 0) co_return true;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(buf, *r),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

}  // namespace vorn
