#include "engine/daemon/pipe.hpp"

#include <algorithm>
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
#include "core/async/sleep.hpp"
#include "core/file_text.hpp"
#include "os/child_process.hpp"
#include "os/file.hpp"
#include "os/local_socket.hpp"
#include "os/user.hpp"

namespace vorn {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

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
  // Readiness is a hint, not a promise: right after a connection's descriptor number
  // was freed and taken again, the reactor has woken a wait on the new connection with
  // nothing to read and its client still there. Taken as the client's first byte, that
  // wake moved a silent connection into the count of requests.
  for (;;) {
    auto [ec] = co_await impl_->sd.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
    if (ec) co_return Error::from_io(ec.value());
    if (!os::read_would_wait(native_handle())) co_return ok_result();
  }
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

std::string pipe_path(const DataHome& home) {
  const std::string name = pipe_name(home);
  return os::socket_dir(name.size()) + "/" + name;
}

std::optional<std::string> recorded_pipe_path(const DataHome& home) {
  auto text = read_file_if_exists(home.daemon_address_path());
  if (!text.ok() || !*text) return std::nullopt;
  std::string path = std::move(**text);
  // Only this home's pipe name counts: a home copied together with its run folder
  // must not reach the daemon of the home it was copied from.
  const std::string name = "/" + pipe_name(home);
  if (!path.starts_with('/') || !path.ends_with(name) || path.size() == name.size()) {
    return std::nullopt;
  }
  return path;
}

namespace {

using Kind = PipeOpenError::Kind;

PipeOpenError open_error(Kind kind, std::string text, std::optional<std::string> hint = {}) {
  return PipeOpenError{kind, std::move(text), std::move(hint)};
}

// Connects to the socket at `path` after checking the folder it lies in.
asio::awaitable<Result<os::UniqueFd, PipeOpenError>> connect_checked(const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  std::error_code ec;
  os::SocketDirProblem problem;
  os::check_socket_dir(dir, problem, ec);
  if (ec.value() == ENOENT) co_return open_error(Kind::kNoDaemon, os_error_text(ec.value()));
  if (ec.value() == EACCES) {
    co_return open_error(
        Kind::kPermission, os::socket_dir_problem_text(problem),
        fmt::format("remove {} (vorn makes it anew; if another account owns it, that account or "
                    "an administrator has to), or run vorn with --no-daemon",
                    dir));
  }
  if (ec) co_return open_error(Kind::kOther, os_error_text(ec.value()));
  for (;;) {
    os::UniqueFd fd = os::connect_local_socket(path, ec);
    if (!ec) {
      auto cred = os::peer_credentials(fd.get(), ec);
      if (!cred) co_return open_error(Kind::kOther, os_error_text(ec.value()));
      if (cred->uid != os::current_uid() && cred->uid != 0) {
        co_return open_error(
            Kind::kPermission,
            fmt::format("the vorn daemon pipe was created by another account (uid {}); refusing "
                        "to talk to it",
                        cred->uid));
      }
      co_return fd;
    }
    switch (ec.value()) {
      case EAGAIN:
      case ENOBUFS:
        // Every slot of the listener's backlog is taken: it is serving, not gone.
        co_await sleep_for(std::chrono::milliseconds(10));
        continue;
      case ENOENT:
      case ECONNREFUSED:
        co_return open_error(Kind::kNoDaemon, os_error_text(ec.value()));
      case EACCES:
      case EPERM:
        co_return open_error(Kind::kPermission, os_error_text(ec.value()));
      case ENAMETOOLONG:
        co_return open_error(
            Kind::kOther,
            fmt::format("the daemon's socket path {} has {} bytes, more than the {} a socket's "
                        "path may have",
                        path, path.size(), os::kMaxSocketPathBytes),
            fmt::format("vorn needs a shorter folder than {} for it: point XDG_RUNTIME_DIR "
                        "(or VORN_TEST_SOCKET_BASE) at one, or unset it",
                        path.substr(0, path.rfind('/'))));
      default:
        co_return open_error(Kind::kOther, os_error_text(ec.value()));
    }
  }
}

}  // namespace

asio::awaitable<Result<PipeConnection, PipeOpenError>> open_pipe_client(const DataHome& home) {
  // Where the home's daemon may listen, likeliest first: the address it recorded, where
  // a daemon started in this environment would listen, and the shared folder (a daemon
  // of a build that recorded none). A fault is reported only for the second: that is
  // where this client would start a daemon, and the others may be stale.
  const std::string own = pipe_path(home);
  std::vector<std::string> paths;
  if (std::optional<std::string> recorded = recorded_pipe_path(home)) paths.push_back(*recorded);
  for (std::string path : {own, os::shared_socket_dir() + "/" + pipe_name(home)}) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
  }
  std::optional<PipeOpenError> own_fault;
  for (const std::string& path : paths) {
    auto connected = co_await connect_checked(path);
    if (connected.ok()) {
      co_return PipeConnection(co_await asio::this_coro::executor, std::move(connected).value());
    }
    if (path == own && connected.error().kind != Kind::kNoDaemon) own_fault = connected.error();
  }
  if (own_fault) co_return std::move(*own_fault);
  co_return open_error(Kind::kNoDaemon, "no daemon listens");
}

std::optional<unsigned> pipe_listener_pid(const DataHome& home) {
  std::vector<std::string> paths;
  if (std::optional<std::string> recorded = recorded_pipe_path(home)) paths.push_back(*recorded);
  paths.push_back(pipe_path(home));
  paths.push_back(os::shared_socket_dir() + "/" + pipe_name(home));
  for (const std::string& path : paths) {
    std::error_code ec;
    os::SocketDirProblem problem;
    os::check_socket_dir(path.substr(0, path.rfind('/')), problem, ec);
    if (ec) continue;
    // A connection that sends nothing: the daemon reads its end and closes it.
    os::UniqueFd fd = os::connect_local_socket(path, ec);
    if (ec) continue;
    auto cred = os::peer_credentials(fd.get(), ec);
    if (cred && cred->uid == os::current_uid() && cred->pid > 0) return cred->pid;
  }
  return std::nullopt;
}

std::optional<HomeLockHolder> home_lock_holder(const DataHome& home) {
  std::error_code ec;
  os::File lock = os::File::open_read(home.daemon_lock_path(), ec);
  if (ec) return std::nullopt;
  std::optional<os::LockHolder> holder = os::flock_holder(lock);
  if (!holder) return std::nullopt;
  HomeLockHolder out{holder->pid, holder->name, false, std::nullopt};
  if (std::optional<std::vector<std::string>> args = os::process_arguments(holder->pid)) {
    const std::vector<std::string>& a = *args;
    out.daemon = a.size() >= 3 && a[a.size() - 2] == "daemon" && a.back() == "run";
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i] == "--home" && i + 1 < a.size()) {
        out.home = a[i + 1];
      } else if (a[i].starts_with("--home=")) {
        out.home = a[i].substr(7);
      }
    }
  }
  return out;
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

asio::awaitable<bool> wait_for_home_released(const DataHome& home, std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    // Opened, not created: a home without the file has no daemon to wait for. A daemon
    // that starts meanwhile finds the lock taken for an instant, and looks again.
    os::File lock = os::File::open_read(home.daemon_lock_path(), ec);
    if (ec) co_return true;
    const bool free = lock.try_lock_exclusive(ec);
    if (free || ec) co_return true;  // a lock that cannot be asked about holds nobody up
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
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
  VORN_CO_ASSIGN(std::string text, std::move(line).finish());
  co_return ipc_text_line(std::move(text));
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
