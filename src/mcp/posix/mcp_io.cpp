#include "mcp/mcp_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/json/writer.hpp"

namespace vorn {
namespace {

constexpr std::size_t kInputBuffer = 8192;

// Whole writes, also when the descriptor was made non-blocking behind our
// back (a terminal shares one open file between standard input, which the
// event loop watches, and standard output): then we wait until it drains. A
// write that accepts nothing is a failure. Returns 0 or the errno.
int write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

struct McpInput::Impl {
  std::optional<asio::posix::stream_descriptor> watched;
  int fd = 0;
  int saved_flags = -1;  // standard input's status flags, given back at the end
  std::vector<char> buffer = std::vector<char>(kInputBuffer);
  std::size_t begin = 0;
  std::size_t end = 0;
};

McpInput::McpInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpInput::~McpInput() {
  if (impl_->watched) {
    impl_->watched->release();
    // Asio made the shared open file non-blocking; a shell that gets its
    // terminal back must not find it so.
    if (impl_->saved_flags != -1) ::fcntl(impl_->fd, F_SETFL, impl_->saved_flags);
    ::close(impl_->fd);
  }
}

std::unique_ptr<McpInput> McpInput::open_stdin(asio::any_io_executor ex) {
  auto impl = std::make_unique<Impl>();
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) {
    impl->saved_flags = ::fcntl(fd, F_GETFL);
    asio::posix::stream_descriptor d(ex);
    asio::error_code ec;
    d.assign(fd, ec);
    // epoll refuses regular files and /dev/null (EPERM): those are read blocking.
    if (!ec) {
      impl->watched.emplace(std::move(d));
      impl->fd = fd;
    } else {
      ::close(fd);
    }
  }
  return std::unique_ptr<McpInput>(new McpInput(std::move(impl)));
}

asio::awaitable<Result<std::size_t>> McpInput::fill() {
  Impl& s = *impl_;
  s.begin = 0;
  s.end = 0;
  if (s.watched) {
    auto [ec, n] = co_await s.watched->async_read_some(
        asio::buffer(s.buffer), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error::from_io(ec.value());
    s.end = n;
    co_return n;
  }
  auto read = [&s]() -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(0, s.buffer.data(), s.buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Error::from_io(errno);
    }
  };
  VORN_CO_ASSIGN(std::size_t n, co_await run_blocking(read));
  s.end = n;
  co_return n;
}

asio::awaitable<Result<std::string>> McpInput::read_line(std::size_t limit) {
  Impl& s = *impl_;
  std::string line;
  while (line.size() < limit) {
    if (s.begin == s.end) {
      VORN_CO_ASSIGN(std::size_t n, co_await fill());
      if (n == 0) break;
    }
    const std::size_t room = std::min(limit - line.size(), s.end - s.begin);
    const char* from = s.buffer.data() + s.begin;
    const void* lf = std::memchr(from, '\n', room);
    const std::size_t take =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1 : room;
    line.append(from, take);
    s.begin += take;
    if (lf != nullptr) break;
  }
  co_return line;
}

asio::awaitable<Result<void>> mcp_write_message(McpOutput& out, const json::Value& message) {
  std::string line = json::to_compact(message);
  line.push_back('\n');
  VORN_CO_ASSIGN(MutexGuard guard, co_await out.mutex.lock());
  const int fd = out.fd;
  auto write = [fd, &line] { return write_whole(fd, line); };
  // Off the event loop: a client that reads slowly stalls only this writer.
  const int err = co_await run_blocking(write);
  // The bytes go straight to the descriptor: there is no buffer of ours to flush.
  if (err != 0) co_return Error::from_io(err);
  co_return ok_result();
}

}  // namespace vorn
