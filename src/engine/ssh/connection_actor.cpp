#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/async/cancel.hpp"
#include "core/async/lasting_strand_impl.hpp"
#include "engine/keys/ssh_key_access.hpp"
#include "engine/ssh/algorithms.hpp"
#include "engine/ssh/channel_access.hpp"
#include "engine/ssh/connection_actor.hpp"
#include "engine/ssh/diagnosis.hpp"
#include "engine/ssh/first_bytes_tap.hpp"

namespace vorn {
namespace {

// Poll rounds per wake-up of the pump: up to 256 KiB read at 4 KiB a round.
constexpr int kPumpRoundsMax = 64;
// A keepalive probe is a global request the server must answer (with a failure):
// cancelling a listener that cannot exist. Unlike libssh's keepalive call, its
// completion is reported, so the FIFO of global requests stays in step.
constexpr const char* kKeepaliveProbeAddress = "keepalive@vorn";

std::string join(const std::vector<std::string>& names, bool drop_markers) {
  std::string out;
  for (const auto& n : names) {
    if (drop_markers &&
        (n == "ext-info-c" || n == "ext-info-s" || n == "kex-strict-c-v00@openssh.com" ||
         n == "kex-strict-s-v00@openssh.com")) {
      continue;  // libssh adds the client markers itself
    }
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

Error option_error(ssh_session s, const char* what) {
  return make_error(ErrorCode::kInternal, "ssh option {}: {}", what, ssh_get_error(s));
}

}  // namespace

SshSession::SshSession(asio::any_io_executor ex, int libssh_fd, os::UniqueFd watch_fd,
                       os::UniqueFd write_watch_fd)
    : ex_(ex),
      strand_(make_lasting_strand(ex)),
      libssh_fd_(libssh_fd),
      watch_(strand_, watch_fd.release()),
      write_watch_(strand_, write_watch_fd.release()),
      last_in_(std::chrono::steady_clock::now().time_since_epoch().count()),
      keepalive_timer_(strand_) {}

Result<std::shared_ptr<SshSession>> SshSession::create(asio::any_io_executor ex, os::UniqueFd fd,
                                                       const SshClientConfig& config,
                                                       const std::string& host, std::uint16_t port,
                                                       const std::string& user,
                                                       TransportKeeper keeper) {
  std::error_code ec;
  os::UniqueFd watch = os::dup_fd(fd.get(), ec);
  if (ec) return Error::from_io(ec.value());
  // Writability is watched through a descriptor of its own. Asio keeps EPOLLOUT
  // registered for a descriptor once it waited for writing, and re-arms all of
  // its events for every new wait: each wait for reading on a shared descriptor
  // reported the (nearly always) writable socket at once, a wake-up of the
  // reactor's thread for nothing per batch of bytes read.
  os::UniqueFd write_watch = os::dup_fd(fd.get(), ec);
  if (ec) return Error::from_io(ec.value());
  os::set_nonblocking(fd.get(), true, ec);
  if (ec) return Error::from_io(ec.value());
  int libssh_fd = fd.get();
  std::shared_ptr<SshSession> self(
      new SshSession(ex, libssh_fd, std::move(watch), std::move(write_watch)));
  (void)fd.release();  // the session's from here on, also on failure
  self->keeper_ = std::move(keeper);
  ssh_session s = ssh_new();
  if (s == nullptr) return Error::internal("ssh_new failed");
  self->s_ = s;
  ssh_set_blocking(s, 0);
  socket_t sock = libssh_fd;
  if (ssh_options_set(s, SSH_OPTIONS_FD, &sock) != 0) return option_error(s, "fd");
  bool no = false;
  long timeout = 30;  // libssh's own limit applies to blocking calls only; we never block
  unsigned port_u = port;
  std::uint64_t rekey_bytes = std::min(config.rekey_bytes_sent, config.rekey_bytes_received);
  std::uint32_t rekey_secs = static_cast<std::uint32_t>(config.rekey_time.count());
  std::string kex = join(config.preferences.kex_algorithms, true);
  std::string hostkeys = join(config.preferences.host_key_algorithms, false);
  std::string ciphers = join(config.preferences.ciphers, false);
  std::string macs = join(config.preferences.macs, false);
  std::string comp = join(config.preferences.compression, false);
  struct Opt {
    ssh_options_e what;
    const void* value;
    const char* name;
  } opts[] = {
      {SSH_OPTIONS_PROCESS_CONFIG, &no, "process config"},
      {SSH_OPTIONS_HOST, host.empty() ? "localhost" : host.c_str(), "host"},
      {SSH_OPTIONS_PORT, &port_u, "port"},
      {SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "known hosts"},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "global known hosts"},
      {SSH_OPTIONS_TIMEOUT, &timeout, "timeout"},
      {SSH_OPTIONS_KEY_EXCHANGE, kex.c_str(), "key exchange"},
      {SSH_OPTIONS_HOSTKEYS, hostkeys.c_str(), "host keys"},
      {SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str(), "ciphers"},
      {SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str(), "ciphers"},
      {SSH_OPTIONS_HMAC_C_S, macs.c_str(), "macs"},
      {SSH_OPTIONS_HMAC_S_C, macs.c_str(), "macs"},
      {SSH_OPTIONS_COMPRESSION_C_S, comp.c_str(), "compression"},
      {SSH_OPTIONS_COMPRESSION_S_C, comp.c_str(), "compression"},
      {SSH_OPTIONS_REKEY_DATA, &rekey_bytes, "rekey data"},
      {SSH_OPTIONS_REKEY_TIME, &rekey_secs, "rekey time"},
  };
  for (const auto& o : opts) {
    if (ssh_options_set(s, o.what, o.value) != 0) return option_error(s, o.name);
  }
  if (!user.empty() && ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) != 0) {
    return option_error(s, "user");
  }
  ssh_set_counters(s, &self->socket_counter_, nullptr);
  self->callbacks_.userdata = self.get();
  self->callbacks_.auth_function = &refuse_passphrase_prompt;
  self->callbacks_.channel_open_request_forwarded_tcpip_function = &SshSession::on_forwarded_tcpip;
  ssh_callbacks_init(&self->callbacks_);
  ssh_set_callbacks(s, &self->callbacks_);
  self->keepalive_interval_ = config.keepalive_interval.value_or(std::chrono::seconds(0));
  self->keepalive_max_ = config.keepalive_max;
  return self;
}

SshSession::~SshSession() {
  std::error_code ignored;
  watch_.close(ignored);
  write_watch_.close(ignored);
  tap_.reset();
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, s_);
    ssh_event_free(event_);
  }
  if (s_ != nullptr) {
    for (ssh_channel c : parked_) free_channel(c);
    // Frees the channels left and closes the descriptor if libssh still holds it.
    // No disconnect first: it would let go of the descriptor unclosed, or close it
    // when its message cannot be written, and nothing afterwards tells which.
    ssh_free(s_);
    s_ = nullptr;
  }
  if (!fd_handed_ && libssh_fd_ >= 0) ::close(libssh_fd_);
}

bool SshSession::libssh_holds_fd() const {
  // libssh forgets the number as it closes it; it never takes another one.
  return fd_handed_ && s_ != nullptr && ssh_get_fd(s_) == libssh_fd_;
}

void SshSession::drop_tap() {
  // The TCP socket takes its number back only while the number is still the
  // socketpair end's: once libssh has closed it, it may name anyone's file.
  if (tap_ && (!fd_handed_ || libssh_holds_fd())) tap_->give_back();
  tap_.reset();
}

void SshSession::arm_read() {
  if (read_armed_ || closed_) return;
  read_armed_ = true;
  watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                    [w = weak_from_this()](const std::error_code& ec) {
                      auto self = w.lock();
                      if (!self) return;
                      self->read_armed_ = false;
                      if (ec) return;
                      self->on_readable();
                    });
}

void SshSession::arm_write() {
  if (write_armed_ || closed_) return;
  write_armed_ = true;
  write_watch_.async_wait(asio::posix::stream_descriptor::wait_write,
                          [w = weak_from_this()](const std::error_code& ec) {
                            auto self = w.lock();
                            if (!self) return;
                            self->write_armed_ = false;
                            if (ec) return;
                            self->on_writable();
                          });
}

void SshSession::on_readable() {
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  if (serving_) {
    pump();
    arm_read();
    // The waiters (channel readers, exit waits) run on this strand: they are run
    // here, before this handler returns, instead of being posted back to the
    // strand, which handed every batch of arrived bytes to another thread (a
    // wake-up of that thread and a sleep of this one per batch).
    after_call(true, true);
  } else {
    // The caller driving the handshake or authentication does the reading.
    progress_.notify();
  }
}

void SshSession::on_writable() {
  // Another thread is inside libssh for this session; its caller arms the
  // wait again once the call has returned.
  if (lent_) return;
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  // libssh asks for writability after every send, even one that emptied its
  // buffer, and drops that wish (and allows its next direct send) only when its
  // own poll sees the socket writable. ssh_blocking_flush polls only while bytes
  // are buffered: after a complete send the wish would stay, and after_call would
  // re-arm this wait on a writable socket until the next packet arrived.
  if (serving_) {
    pump();
    after_call();
    return;
  }
  // Before serving, the flush cannot drop that wish either, and between two
  // steps nobody polls (the host-key check runs off the strand for as long as
  // the known_hosts files take): re-arming here spun on the writable socket
  // hundreds of times per connect on a busy machine. The caller driving the
  // handshake or authentication is woken instead; its next library call polls,
  // sends what is left and arms the wait again if bytes still wait.
  if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) ssh_blocking_flush(s_, 0);
  after_call(false);
  progress_.notify();
}

void SshSession::pump() {
  if (closed_) return;
  // libssh reads at most 4 KiB per poll round. Polling again while the socket keeps
  // delivering drains what has arrived in one wake-up, so a bulk stream costs one
  // wake of the connection and of its readers per batch rather than per 4 KiB.
  // A socket error ends the session: after_call notices.
  for (int round = 0; round < kPumpRoundsMax; ++round) {
    const std::uint64_t before = socket_counter_.in_bytes;
    if (ssh_event_dopoll(event_, 0) == SSH_ERROR || socket_counter_.in_bytes == before) break;
  }
}

void SshSession::after_call(bool arm_write_wait, bool run_waiters_here) {
  if (s_ == nullptr || closed_) return;
  bool progressed = false;
  if (socket_counter_.in_bytes != seen_in_bytes_) {
    seen_in_bytes_ = socket_counter_.in_bytes;
    bytes_in_.store(seen_in_bytes_, std::memory_order_relaxed);
    last_in_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
    progressed = true;
  }
  int status = ssh_get_status(s_);
  if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) && !closed_) {
    mark_closed(std::nullopt);
    return;
  }
  if (serving_ && progressed) {
    check_parked();
    check_host_key();
  }
  if (arm_write_wait && (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING)) arm_write();
  if (!progressed) return;
  if (run_waiters_here) {
    progress_.notify_here();
  } else {
    progress_.notify();
  }
}

void SshSession::mark_closed(std::optional<Error> reason) {
  if (closing_ || closed_.load()) return;
  closing_ = true;
  // Before anyone can see the session closed: whoever finds it so (`daemon status`, a
  // stop of the daemon) finds what the listener did for its end done too.
  if (std::function<void()> listener = std::exchange(close_listener_, {})) {
    auto self = weak_from_this().lock();  // the listener may let go of the last other holder
    listener();
  }
  closed_.store(true);
  if (reason) close_reason_ = std::move(reason);
  // Read before the socket goes: the library's error still tells why it ended.
  loss_ = failure().message;
  loss_ready_.store(true);
  // The connection ends here, while libssh's descriptor of it stays libssh's until
  // the session is freed: shut down through a watch (a duplicate of the socket, which
  // the server sees as the end of the stream), then the watches, whose open
  // duplicates would hold the socket open too. The tap's socket goes with the tap.
  std::error_code ignored;
  if (watch_.is_open()) ::shutdown(watch_.native_handle(), SHUT_RDWR);
  watch_.close(ignored);
  write_watch_.close(ignored);
  tap_.reset();
  keepalive_timer_.cancel();
  progress_.notify();
}

void SshSession::shut_down(std::optional<Error> reason) {
  mark_closed(std::move(reason));
  // The transport ends with the session, not when the last holder of the
  // session lets go: a ProxyCommand child or a jump channel would stay.
  keeper_.reset();
}

void SshSession::set_close_listener(std::function<void()> listener) {
  if (closing_ || closed_.load()) {
    listener();
    return;
  }
  close_listener_ = std::move(listener);
}

void SshSession::free_channel(ssh_channel channel, ssh_channel_callbacks callbacks) {
  if (callbacks != nullptr) ssh_remove_channel_callbacks(channel, callbacks);
  ssh_channel_free(channel);
}

asio::awaitable<Result<void>> SshSession::wait_progress(std::uint64_t seen) {
  if (closed_) co_return ok_result();
  if (!serving_) arm_read();
  co_return co_await progress_.wait_change(seen);
}

asio::awaitable<int> SshSession::drive(std::function<int()> call, bool* cancelled,
                                       std::function<std::uint64_t()> mark) {
  std::optional<std::uint64_t> tried_at;
  for (;;) {
    if (closed_) co_return SSH_ERROR;
    std::uint64_t seen = progress_.generation();
    if (mark) {
      const std::uint64_t now = mark();
      if (tried_at == now) {
        auto w = co_await wait_progress(seen);
        if (!w.ok()) {
          if (cancelled != nullptr) *cancelled = true;
          co_return SSH_ERROR;
        }
        continue;
      }
      tried_at = now;
    }
    int rc = call();
    after_call();
    if (rc != SSH_AGAIN) co_return rc;
    auto w = co_await wait_progress(seen);
    if (!w.ok()) {
      if (cancelled != nullptr) *cancelled = true;
      co_return SSH_ERROR;
    }
  }
}

asio::awaitable<int> SshSession::handshake(std::string* first_bytes,
                                           std::function<void()> before_step) {
  if (first_bytes != nullptr) {
    auto tap = FirstBytesTap::insert(libssh_fd_, first_bytes);  // still ours: not handed yet
    if (!tap.ok()) {
      shut_down(std::move(tap).error());
      co_return SSH_ERROR;
    }
    tap_ = std::move(tap).value();
  }
  const int rc = co_await drive([this, &before_step]() -> int {
    // Before the call the tap gives libssh what the server sent since the last
    // one; after it, it sends what libssh wrote and may give more, which no
    // readiness of the TCP socket will announce: the next call comes at once then.
    if (tap_ && tap_->step(socket_counter_.in_bytes)) drop_tap();
    if (before_step) before_step();
    fd_handed_ = true;
    int rc = ssh_connect(s_);
    // libssh switches the descriptor to blocking once connected; a blocking
    // send() would stall the strand. A call that met a hung-up peer or a failed
    // write has closed the descriptor: its number is no longer ours to touch.
    if (libssh_holds_fd()) {
      std::error_code ec;
      os::set_nonblocking(libssh_fd_, true, ec);
    }
    if (tap_ && tap_->step(socket_counter_.in_bytes)) {
      drop_tap();
    } else if (tap_) {
      if (tap_->unread(socket_counter_.in_bytes)) progress_.notify();
      if (tap_->writing()) arm_write();
    }
    return rc;
  });
  // A key exchange that went through has read far more than the tap records, so
  // the tap is gone by now unless the handshake failed.
  drop_tap();
  co_return rc;
}

std::string SshSession::server_key_blob() const {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s_, &key) != SSH_OK || key == nullptr) return {};
  SshKey k = SshKeyAccess::adopt(key);
  return public_blob(k).value_or(std::string());
}

void SshSession::start_serving(std::string accepted_key_blob) {
  accepted_key_blob_ = std::move(accepted_key_blob);
  event_ = ssh_event_new();
  if (event_ != nullptr) ssh_event_add_session(event_, s_);
  serving_ = true;
  keepalive_seen_bytes_ = socket_counter_.in_bytes;
  arm_read();
  schedule_keepalive();
  // Packets read by the last authentication call may already wait in libssh.
  pump();
  after_call();
}

void SshSession::check_host_key() {
  if (accepted_key_blob_.empty() || closed_) return;
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s_, &key) != SSH_OK || key == nullptr) return;
  SshKey now = SshKeyAccess::adopt(key);
  // Runs whenever packets came in: the key found last time is compared directly,
  // which costs a small part of exporting its blob again.
  if (SshKeyAccess::raw(checked_key_) != nullptr &&
      ssh_key_cmp(key, SshKeyAccess::raw(checked_key_), SSH_KEY_CMP_PUBLIC) == 0) {
    return;
  }
  const std::string blob = public_blob(now).value_or(std::string());
  if (blob.empty()) return;
  if (blob != accepted_key_blob_) {
    shut_down(make_error(ErrorCode::kHostKeyMismatch,
                         "ssh: the server presented another host key after a re-key"));
    return;
  }
  checked_key_ = std::move(now);
}

void SshSession::park_channel(ssh_channel channel) {
  parked_.push_back(channel);
  check_parked();
}

void SshSession::check_parked() {
  for (auto it = parked_.begin(); it != parked_.end();) {
    ssh_channel c = *it;
    // Calling the open again only polls a pending open (the channel type and
    // window are not used then): SSH_AGAIN while unanswered, SSH_OK once
    // confirmed, SSH_ERROR when refused or the session is gone.
    int rc = ssh_channel_open_session(c);
    if (rc == SSH_AGAIN) {
      ++it;
      continue;
    }
    if (rc == SSH_OK) ssh_channel_close(c);  // confirmed after its caller left
    free_channel(c);                         // a refused channel is only freed
    it = parked_.erase(it);
  }
}

void SshSession::schedule_keepalive() {
  if (keepalive_interval_.count() <= 0 || closed_) return;
  keepalive_timer_.expires_after(keepalive_interval_);
  keepalive_timer_.async_wait([w = weak_from_this()](const std::error_code& ec) {
    auto self = w.lock();
    if (!self || ec) return;
    self->on_keepalive_tick();
  });
}

void SshSession::on_keepalive_tick() {
  if (closed_) return;
  if (socket_counter_.in_bytes != keepalive_seen_bytes_) {
    keepalive_seen_bytes_ = socket_counter_.in_bytes;
    keepalive_missed_ = 0;
  } else if (++keepalive_missed_ > keepalive_max_) {
    keepalive_lost_.store(true);
    shut_down(make_error(ErrorCode::kTimeout,
                         "ssh: keepalive timeout: the server did not answer {} keepalives",
                         keepalive_max_));
    return;
  } else if (!keepalive_in_flight_) {
    keepalive_in_flight_ = true;
    asio::co_spawn(strand_, send_keepalive_probe(), asio::detached);
  }
  schedule_keepalive();
}

std::chrono::steady_clock::duration SshSession::silent_for() const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point last{Clock::duration(last_in_.load(std::memory_order_relaxed))};
  return std::max(Clock::now() - last, Clock::duration::zero());
}

void SshSession::ask_for_answer() {
  asio::post(strand_, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self || self->closed_ || !self->serving_ || self->keepalive_in_flight_) return;
    self->keepalive_in_flight_ = true;
    asio::co_spawn(self->strand_, self->send_keepalive_probe(), asio::detached);
  });
}

asio::awaitable<void> SshSession::send_keepalive_probe() {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto guard = co_await global_requests_.lock();
  if (guard.ok()) {
    // The answer is a refusal; only its arrival matters.
    co_await drive([this] { return ssh_channel_cancel_forward(s_, kKeepaliveProbeAddress, 0); });
  }
  keepalive_in_flight_ = false;
}

SshLibraryError SshSession::library_error() const {
  SshLibraryError e;
  e.text = s_ != nullptr ? ssh_get_error(s_) : "no session";
  // A peer that hangs up before libssh's first poll shows as a failed connect
  // with errno 0, which libssh words "Success": it is the end of the stream.
  if (e.text == "Success") e.text = "Socket error: disconnected";
  std::string_view t = e.text;
  // A write that finds the other end gone fails with a broken pipe before any
  // read sees the end of the stream: a ProxyCommand that exits early, or a
  // server that hangs up between its banner and our key exchange.
  if (t == "Socket error: disconnected" || t.find("Received SSH_MSG_DISCONNECT") == 0 ||
      t.find("reset by peer") != std::string_view::npos ||
      t.find("Broken pipe") != std::string_view::npos) {
    e.kind = SshLibraryError::Kind::kDisconnected;
  } else if (t.find("Timeout") == 0 || t.find("timeout") == 0) {
    e.kind = SshLibraryError::Kind::kTimeout;
  }
  // libssh says "no match for method" where the diagnosis looks for "no common".
  if (auto pos = e.text.find("no match for method"); pos != std::string::npos) {
    e.text.replace(pos, std::strlen("no match for method"), "no common algorithm for method");
  }
  if (e.text.empty()) e.text = closed_ ? "connection closed" : "unknown error";
  return e;
}

std::optional<std::string> SshSession::loss() const {
  if (!loss_ready_.load()) return std::nullopt;
  return loss_;
}

Error SshSession::failure() const {
  if (close_reason_) return *close_reason_;
  SshLibraryError e = library_error();
  // The conversion words a disconnect as a handshake cut short, which misleads once
  // the session has been serving: the library's own text says what happened.
  if (serving_ && e.kind == SshLibraryError::Kind::kDisconnected) {
    e.kind = SshLibraryError::Kind::kOther;
  }
  return ssh_error_to_error(e);
}

namespace {

ChannelArrivals& arrivals_of(void* userdata) { return *static_cast<ChannelArrivals*>(userdata); }

int count_data(ssh_session, ssh_channel, void*, std::uint32_t, int is_stderr, void* userdata) {
  ++arrivals_of(userdata).data[is_stderr != 0 ? 1 : 0];
  return 0;  // nothing consumed: the readers take the bytes from the channel's buffer
}

void count_event(ssh_session, ssh_channel, void* userdata) { ++arrivals_of(userdata).events; }

void count_exit_status(ssh_session, ssh_channel, int, void* userdata) {
  ++arrivals_of(userdata).events;
}

void count_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                       void* userdata) {
  ++arrivals_of(userdata).events;
}

}  // namespace

ChannelState::ChannelState(std::shared_ptr<SshSession> s, ssh_channel c)
    : session(std::move(s)), channel(c), arrivals(std::make_shared<ChannelArrivals>()) {
  ssh_channel_callbacks_struct& cb = arrivals->callbacks;
  cb.userdata = arrivals.get();
  cb.channel_data_function = &count_data;
  cb.channel_eof_function = &count_event;
  cb.channel_close_function = &count_event;
  cb.channel_exit_status_function = &count_exit_status;
  cb.channel_exit_signal_function = &count_exit_signal;
  ssh_callbacks_init(&cb);
  if (channel != nullptr && ssh_add_channel_callbacks(channel, &cb) != SSH_OK) {
    arrivals.reset();  // no counts: every wake asks libssh, as without them
  }
}

std::uint64_t ChannelState::arrival_mark(int stream) const {
  // The closed state also changes when a read takes the last bytes of a channel
  // whose close came while bytes were unread (no callback then).
  const std::uint64_t closed = ssh_channel_is_closed(channel) != 0 ? 1ull << 63 : 0;
  const std::uint64_t data = stream >= 0 ? arrivals->data[stream] : 0;
  // Each count grows by one per packet: the sum changes with any of them.
  return (data + arrivals->events) | closed;
}

ChannelState::~ChannelState() {
  if (channel == nullptr || !session) return;
  // libssh sends the close for an open channel and frees it once both sides closed.
  // The callbacks are taken off first; their counts live until then.
  session->note_channel_released();
  asio::post(session->strand(), [s = session, c = channel, a = arrivals] {
    s->free_channel(c, a ? &a->callbacks : nullptr);
    s->after_call();
  });
}

ssh_channel SshSession::on_forwarded_tcpip(ssh_session session, const char* destination_address,
                                           int destination_port, const char*, int, void* userdata) {
  auto* self = static_cast<SshSession*>(userdata);
  if (!self->forwarded_handler_) return nullptr;
  return self->forwarded_handler_(session, destination_address, destination_port);
}

}  // namespace vorn
