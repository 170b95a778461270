#include "engine/ssh/channel.hpp"

#include <algorithm>

#include <asio/post.hpp>

#include "core/async/cancel.hpp"
#include "engine/ssh/channel_access.hpp"
#include "engine/ssh/connection_actor_run_impl.hpp"
#include "engine/ssh/diagnosis.hpp"

namespace vorn {
namespace {

constexpr std::size_t kWriteChunk = 256 * 1024;
// Bytes read_to_end hands on before it lets the strand run other work.
constexpr std::size_t kReadYieldBytes = 1024 * 1024;

Error closed_channel_error() { return Error(ErrorCode::kConnect, "ssh: the channel is closed"); }

// One read of a channel stream: the bytes read, SSH_AGAIN when none wait, SSH_EOF
// at its end. ssh_channel_read_nonblocking polls the socket before every read,
// also while bytes wait in the channel's buffer; ssh_channel_read on our
// non-blocking session polls only when the buffer is empty. The connection reads
// the socket itself whenever it is readable, so the extra poll was one more system
// call per chunk for nothing.
int read_stream(ssh_channel channel, char* dest, std::uint32_t count, int is_stderr) {
  if (count == 0) return SSH_AGAIN;
  int got = ssh_channel_read(channel, dest, count, is_stderr);
  return got == 0 ? SSH_EOF : got;  // with room given, 0 is the end of the stream
}

// The mark a reader of `stream` (-1: the exit waiter) drives with: none when the
// channel has no arrival counts.
std::function<std::uint64_t()> arrival_mark(const std::shared_ptr<ChannelState>& st, int stream) {
  if (!st->arrivals) return {};
  return [st = st.get(), stream] { return st->arrival_mark(stream); };
}

// Runs a request that libssh completes in several non-blocking calls.
// `request` must be a named object (see on_strand).
asio::awaitable<Result<void>> run_request(std::shared_ptr<ChannelState> st,
                                          std::function<int(ssh_channel)>& request) {
  auto work = [st, &request]() -> asio::awaitable<Result<void>> {
    SshSession& s = *st->session;
    bool cancelled = false;
    int rc = co_await s.drive([&] { return request(st->channel); }, &cancelled);
    if (rc == SSH_OK) co_return ok_result();
    if (cancelled) co_return cancelled_error();
    co_return s.failure();
  };
  co_return co_await on_strand<Result<void>>(*st->session, work);
}

}  // namespace

Channel::Channel() = default;
Channel::Channel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
Channel::~Channel() = default;
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;

bool Channel::eof_seen() const { return state_ && state_->eof_seen.load(); }

bool Channel::connection_closed() const { return !state_ || state_->session->closed(); }

std::optional<std::string> Channel::connection_loss() const {
  if (!state_) return std::nullopt;
  return state_->session->loss();
}

asio::any_io_executor Channel::executor() const {
  if (!state_) return {};
  return state_->session->strand();
}

bool Channel::on_its_strand() const {
  return state_ && state_->session->strand().running_in_this_thread();
}

asio::awaitable<Result<std::size_t>> Channel::read(std::span<char> buffer, ChannelStream stream) {
  if (!state_) co_return closed_channel_error();
  auto st = state_;
  int is_stderr = stream == ChannelStream::kStderr ? 1 : 0;
  auto work = [st, buffer, is_stderr]() -> asio::awaitable<Result<std::size_t>> {
    SshSession& s = *st->session;
    bool cancelled = false;
    auto count = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), 1u << 30));
    int rc =
        co_await s.drive([&] { return read_stream(st->channel, buffer.data(), count, is_stderr); },
                         &cancelled, arrival_mark(st, is_stderr));
    if (rc > 0) co_return static_cast<std::size_t>(rc);
    if (rc == SSH_EOF) {
      st->eof_seen = true;
      co_return std::size_t{0};
    }
    if (cancelled) co_return cancelled_error();
    co_return s.failure();
  };
  co_return co_await on_strand<Result<std::size_t>>(*st->session, work);
}

asio::awaitable<Result<void>> Channel::read_to_end(
    std::span<char> buffer, ChannelStream stream,
    const std::function<void(std::string_view)>& sink) {
  if (!state_) co_return closed_channel_error();
  auto st = state_;
  int is_stderr = stream == ChannelStream::kStderr ? 1 : 0;
  auto work = [st, buffer, is_stderr, &sink]() -> asio::awaitable<Result<void>> {
    SshSession& s = *st->session;
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), 1u << 30));
    std::size_t since_yield = 0;
    const std::function<std::uint64_t()> mark = arrival_mark(st, is_stderr);
    for (;;) {
      bool cancelled = false;
      int rc = co_await s.drive(
          [&] { return read_stream(st->channel, buffer.data(), count, is_stderr); }, &cancelled,
          mark);
      if (rc == SSH_EOF) {
        st->eof_seen = true;
        co_return ok_result();
      }
      if (rc <= 0) {
        if (cancelled) co_return cancelled_error();
        co_return s.failure();
      }
      sink(std::string_view(buffer.data(), static_cast<std::size_t>(rc)));
      // A sender faster than the sink keeps data waiting, so the reads above
      // never wait: give the strand's other work (keepalives, other channels,
      // a cancellation) its turn now and then.
      since_yield += static_cast<std::size_t>(rc);
      if (since_yield >= kReadYieldBytes) {
        since_yield = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return cancelled_error();
      }
    }
  };
  co_return co_await on_strand<Result<void>>(*st->session, work);
}

asio::awaitable<Result<void>> Channel::write(std::string_view data, ChannelStream stream) {
  if (!state_) co_return closed_channel_error();
  auto st = state_;
  bool to_stderr = stream == ChannelStream::kStderr;
  auto work = [st, data, to_stderr]() mutable -> asio::awaitable<Result<void>> {
    SshSession& s = *st->session;
    while (!data.empty()) {
      auto n = static_cast<std::uint32_t>(std::min(data.size(), kWriteChunk));
      bool cancelled = false;
      int rc = co_await s.drive(
          [&] {
            int w = to_stderr ? ssh_channel_write_stderr(st->channel, data.data(), n)
                              : ssh_channel_write(st->channel, data.data(), n);
            return w == 0 ? SSH_AGAIN : w;  // no window: wait for the server to open it
          },
          &cancelled);
      if (rc < 0) {
        if (cancelled) co_return cancelled_error();
        co_return s.failure();
      }
      data.remove_prefix(static_cast<std::size_t>(rc));
    }
    co_return ok_result();
  };
  co_return co_await on_strand<Result<void>>(*st->session, work);
}

Result<std::size_t> Channel::write_now(std::string_view data) {
  if (!state_) return closed_channel_error();
  SshSession& s = *state_->session;
  std::size_t done = 0;
  while (done < data.size()) {
    if (s.closed()) return s.failure();
    const auto n = static_cast<std::uint32_t>(std::min(data.size() - done, kWriteChunk));
    const int w = ssh_channel_write(state_->channel, data.data() + done, n);
    s.after_call();
    if (w == 0 || w == SSH_AGAIN) break;  // no window left
    if (w < 0) return s.failure();
    done += static_cast<std::size_t>(w);
  }
  return done;
}

asio::awaitable<Result<void>> Channel::send_eof() {
  if (!state_) co_return closed_channel_error();
  std::function<int(ssh_channel)> request = [](ssh_channel c) { return ssh_channel_send_eof(c); };
  co_return co_await run_request(state_, request);
}

asio::awaitable<Result<void>> Channel::close() {
  if (!state_) co_return closed_channel_error();
  std::function<int(ssh_channel)> request = [](ssh_channel c) { return ssh_channel_close(c); };
  co_return co_await run_request(state_, request);
}

asio::awaitable<Result<void>> Channel::request_pty(std::string term, std::uint16_t cols,
                                                   std::uint16_t rows) {
  if (!state_) co_return closed_channel_error();
  std::function<int(ssh_channel)> request = [&](ssh_channel c) {
    return ssh_channel_request_pty_size(c, term.c_str(), cols, rows);
  };
  co_return co_await run_request(state_, request);
}

asio::awaitable<Result<void>> Channel::change_window(std::uint16_t cols, std::uint16_t rows) {
  if (!state_) co_return closed_channel_error();
  std::function<int(ssh_channel)> request = [&](ssh_channel c) {
    return ssh_channel_change_pty_size(c, cols, rows);
  };
  co_return co_await run_request(state_, request);
}

asio::awaitable<Result<void>> Channel::request_env(std::string name, std::string value) {
  if (!state_) co_return closed_channel_error();
  std::function<int(ssh_channel)> request = [&](ssh_channel c) {
    return ssh_channel_request_env(c, name.c_str(), value.c_str());
  };
  co_return co_await run_request(state_, request);
}

asio::awaitable<Result<void>> Channel::request_exec(std::string command) {
  if (!state_) co_return closed_channel_error();
  std::function<int(ssh_channel)> request = [&](ssh_channel c) {
    return ssh_channel_request_exec(c, command.c_str());
  };
  co_return co_await run_request(state_, request);
}

asio::awaitable<Result<void>> Channel::request_shell() {
  if (!state_) co_return closed_channel_error();
  std::function<int(ssh_channel)> request = [](ssh_channel c) {
    return ssh_channel_request_shell(c);
  };
  co_return co_await run_request(state_, request);
}

asio::awaitable<Result<void>> Channel::request_subsystem(std::string name) {
  if (!state_) co_return closed_channel_error();
  std::function<int(ssh_channel)> request = [&](ssh_channel c) {
    return ssh_channel_request_subsystem(c, name.c_str());
  };
  co_return co_await run_request(state_, request);
}

asio::awaitable<Result<void>> Channel::send_signal(std::string name) {
  if (!state_) co_return closed_channel_error();
  std::function<int(ssh_channel)> request = [&](ssh_channel c) {
    return ssh_channel_request_send_signal(c, name.c_str());
  };
  co_return co_await run_request(state_, request);
}

asio::awaitable<Result<ChannelExit>> Channel::wait_exit() {
  if (!state_) co_return closed_channel_error();
  auto st = state_;
  auto work = [st]() -> asio::awaitable<Result<ChannelExit>> {
    SshSession& s = *st->session;
    ChannelExit exit;
    bool cancelled = false;
    int rc = co_await s.drive(
        [&] {
          std::uint32_t code = 0;
          char* signal = nullptr;
          int core = 0;
          int r = ssh_channel_get_exit_state(st->channel, &code, &signal, &core);
          if (r == SSH_OK) {
            if (signal != nullptr) {
              exit.exit_signal = signal;
              ssh_string_free_char(signal);
            } else {
              exit.exit_status = code;
            }
            exit.core_dumped = core != 0;
            return SSH_OK;
          }
          // Closed without a status: nothing more will come.
          if (r == SSH_AGAIN && ssh_channel_is_closed(st->channel)) return SSH_OK;
          return r;
        },
        &cancelled, arrival_mark(st, -1));
    if (rc == SSH_OK) co_return exit;
    if (cancelled) co_return cancelled_error();
    co_return s.failure();
  };
  co_return co_await on_strand<Result<ChannelExit>>(*st->session, work);
}

}  // namespace vorn

namespace vorn {

asio::awaitable<Result<Channel, std::string>> open_channel_on(
    std::shared_ptr<SshSession> session, std::optional<DirectTcpipTarget> target) {
  using R = Result<Channel, std::string>;
  auto work = [session, target]() -> asio::awaitable<R> {
    SshSession& s = *session;
    if (s.closed()) co_return s.failure().message;
    ssh_channel c = ssh_channel_new(s.raw());
    if (c == nullptr) co_return std::string(ssh_get_error(s.raw()));
    bool cancelled = false;
    int rc = co_await s.drive(
        [&] {
          return target ? ssh_channel_open_forward(
                              c, target->host.c_str(), static_cast<int>(target->port),
                              target->originator.c_str(), static_cast<int>(target->originator_port))
                        : ssh_channel_open_session(c);
        },
        &cancelled);
    if (rc == SSH_OK) co_return Channel(std::make_shared<ChannelState>(session, c));
    if (cancelled) {
      s.park_channel(c);
      co_return std::string("operation cancelled");
    }
    std::string text = s.failure().message;
    if (!s.close_reason()) text = s.library_error().text;
    // A refused channel is only freed: closing it would send messages for a
    // channel the server never had, which ends the connection.
    s.free_channel(c);
    s.after_call();
    co_return text;
  };
  co_return co_await on_strand<R>(*session, work);
}

}  // namespace vorn
