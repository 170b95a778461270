#include "engine/daemon/pipe.hpp"

#include <array>
#include <cerrno>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/async/race_impl.hpp"
#include "os/local_socket.hpp"
#include "os/user.hpp"

namespace vorn {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

}  // namespace

struct PipeConnection::Impl {
  asio::posix::stream_descriptor sd;
};

PipeConnection::PipeConnection(asio::any_io_executor ex, os::UniqueFd fd)
    : impl_(new Impl{asio::posix::stream_descriptor(ex, fd.release())}) {}
PipeConnection::~PipeConnection() = default;
PipeConnection::PipeConnection(PipeConnection&&) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&&) noexcept = default;

int PipeConnection::native_handle() const {
  return const_cast<asio::posix::stream_descriptor&>(impl_->sd).native_handle();
}

asio::awaitable<Result<std::size_t>> PipeConnection::read_some(std::span<char> buf) {
  auto [ec, n] = co_await impl_->sd.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (!ec) co_return n;
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe) {
    co_return std::size_t{0};
  }
  co_return Error::from_io(ec.value());
}

asio::awaitable<Result<void>> PipeConnection::wait_readable() {
  auto [ec] = co_await impl_->sd.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
  if (ec) co_return Error::from_io(ec.value());
  co_return ok_result();
}

asio::awaitable<Result<void>> PipeConnection::write_all(std::string_view bytes, bool line_feed) {
  static const char kLineFeed = '\n';
  std::array<asio::const_buffer, 2> parts{asio::buffer(bytes.data(), bytes.size()),
                                          asio::buffer(&kLineFeed, line_feed ? 1 : 0)};
  auto [ec, n] = co_await asio::async_write(impl_->sd, parts, kTuple);
  if (ec) co_return Error::from_io(ec.value());
  if (n < bytes.size() + (line_feed ? 1 : 0)) co_return Error::io("write zero");
  co_return ok_result();
}

std::string pipe_path(const DataHome& home) { return os::socket_dir() + "/" + pipe_name(home); }

asio::awaitable<Result<PipeConnection, PipeOpenError>> open_pipe_client(const DataHome& home) {
  using Kind = PipeOpenError::Kind;
  std::error_code ec;
  os::SocketDirProblem problem;
  os::ensure_socket_dir(problem, ec);
  if (ec) {
    if (ec.value() == EACCES) co_return PipeOpenError{Kind::kPermission, os::socket_dir_problem_text(problem)};
    co_return PipeOpenError{Kind::kOther, os_error_text(ec.value())};
  }
  std::string path = pipe_path(home);
  os::UniqueFd fd;
  for (;;) {
    fd = os::connect_local_socket(path, ec);
    if (!ec) break;
    switch (ec.value()) {
      case EAGAIN:
      case ENOBUFS:
        // Every slot of the listener's backlog is taken: it is serving, not gone.
        co_await sleep_for(std::chrono::milliseconds(10));
        continue;
      case ENOENT:
      case ECONNREFUSED:
        co_return PipeOpenError{Kind::kNoDaemon, os_error_text(ec.value())};
      case EACCES:
      case EPERM:
        co_return PipeOpenError{Kind::kPermission, os_error_text(ec.value())};
      default:
        co_return PipeOpenError{Kind::kOther, os_error_text(ec.value())};
    }
  }
  auto cred = os::peer_credentials(fd.get(), ec);
  if (!cred) co_return PipeOpenError{Kind::kOther, os_error_text(ec.value())};
  if (cred->uid != os::current_uid() && cred->uid != 0) {
    co_return PipeOpenError{
        Kind::kPermission,
        fmt::format("the vorn daemon pipe was created by another account (uid {}); refusing "
                    "to talk to it",
                    cred->uid)};
  }
  co_return PipeConnection(co_await asio::this_coro::executor, std::move(fd));
}

asio::awaitable<bool> wait_for_pipe_gone(const DataHome& home, std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto conn = co_await open_pipe_client(home);
    if (!conn.ok()) co_return true;
    { auto drop = std::move(conn).value(); }
    co_await sleep_for(std::chrono::milliseconds(50));
  }
}

asio::awaitable<Result<std::string>> read_ipc_line(PipeConnection& conn,
                                                   std::string expected_prefix,
                                                   std::size_t limit) {
  LineAssembler line(std::move(expected_prefix), limit);
  std::vector<char> chunk(kIpcReadChunk);
  for (;;) {
    VORN_CO_ASSIGN(std::size_t n, co_await conn.read_some(chunk));
    if (n == 0) break;
    VORN_CO_ASSIGN(bool done, line.feed(std::string_view(chunk.data(), n)));
    if (done) break;
  }
  co_return std::move(line).finish();
}

asio::awaitable<std::optional<Result<std::string>>> read_ipc_line_steady(
    PipeConnection& conn, std::string expected_prefix,
    std::chrono::steady_clock::duration stall_limit) {
  using Clock = std::chrono::steady_clock;
  // The reader and the watch are the two sides of one race, which runs them one step
  // at a time on its strand: the time of the last chunk needs no lock.
  Clock::time_point last_chunk = Clock::now();
  auto read = [&]() -> asio::awaitable<Result<std::string>> {
    LineAssembler line(std::move(expected_prefix));
    std::vector<char> chunk(kIpcReadChunk);
    for (;;) {
      VORN_CO_ASSIGN(std::size_t n, co_await conn.read_some(chunk));
      last_chunk = Clock::now();
      if (n == 0) break;
      VORN_CO_ASSIGN(bool done, line.feed(std::string_view(chunk.data(), n)));
      if (done) break;
    }
    co_return std::move(line).finish();
  };
  // One timer for the whole line, moved on as chunks come, instead of a race per chunk.
  auto watch = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const Clock::time_point due = last_chunk + stall_limit;
      if (Clock::now() >= due) co_return;
      timer.expires_at(due);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return;  // cancelled: the line has been read
    }
  };
  auto reading = read();
  auto watching = watch();
  auto raced = race(std::move(reading), std::move(watching));
  auto won = co_await std::move(raced);
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::nullopt;
}

asio::awaitable<Result<void>> ipc_write_all(PipeConnection& conn, std::string_view bytes) {
  co_return co_await conn.write_all(bytes, true);
}

}  // namespace vorn
