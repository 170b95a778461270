#include "engine/ssh/connection.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "core/async/cancel.hpp"
#include "core/async/race_impl.hpp"
#include "core/async/sleep.hpp"
#include "engine/ssh/channel_access.hpp"
#include "engine/ssh/connection_actor.hpp"
#include "engine/ssh/connection_actor_run_impl.hpp"
#include "engine/ssh/pool.hpp"
#include "engine/ssh/silence_watch.hpp"

namespace vorn {
namespace {

asio::awaitable<bool> cancellation_requested() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The open on one connection, or none when the server said nothing for `limit`
// while it waited.
template <class T>
asio::awaitable<std::optional<T>> unless_silent(const std::shared_ptr<SshConn>& c,
                                                asio::awaitable<T> op,
                                                std::chrono::nanoseconds limit) {
  auto silent = c->until_silent(limit);
  auto raced = race(std::move(op), std::move(silent));
  auto won = co_await std::move(raced);
  if (won.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

}  // namespace

void SshConn::touch() { set_last_used(Clock::now()); }

void SshConn::set_last_used(Clock::time_point t) {
  std::lock_guard lock(last_used_mutex_);
  last_used_ = t;
}

std::shared_ptr<SshConn> SshConn::next() const {
  std::lock_guard lock(next_mutex_);
  return next_;
}

void SshConn::set_next(std::shared_ptr<SshConn> n) {
  std::lock_guard lock(next_mutex_);
  next_ = std::move(n);
}

SshConn::Clock::duration SshConn::idle_duration() const {
  std::lock_guard lock(last_used_mutex_);
  auto d = Clock::now() - last_used_;
  return d.count() < 0 ? Clock::duration::zero() : d;
}

bool SshConn::is_closed() const { return !client || client->closed(); }

std::optional<std::string> SshConn::loss() const {
  if (!client) return std::nullopt;
  return client->loss();
}

bool SshConn::keepalive_lost() const { return client && client->keepalive_lost(); }

std::uint64_t SshConn::loop_wakeups() const { return client ? client->wakeups() : 0; }

asio::awaitable<void> SshConn::until_silent(std::chrono::nanoseconds limit) {
  SilenceWatch watch(shared_from_this(), limit);
  for (;;) {
    // Cut short only when the race is over (or the caller gave up): the value no
    // longer matters then.
    if (!co_await sleep_for(watch.tick())) co_return;
    if (watch.stalled(true, std::chrono::steady_clock::now())) co_return;
  }
}

asio::awaitable<void> SshConn::give_up(std::chrono::nanoseconds limit) {
  const bool first = !given_up_.exchange(true);
  // The session ends before anything else: a wait on it that ends now must find
  // the connection closed, for it to name the loss.
  if (auto session = client) {
    Error reason = connection_stalled_error(limit);
    auto work = [session, reason]() -> asio::awaitable<int> {
      session->shut_down(reason);
      co_return 0;
    };
    co_await on_strand<int>(*session, work);
  }
  if (first && drop) co_await (*drop)(shared_from_this());
}

std::uint64_t SshConn::bytes_in() const { return client ? client->bytes_in() : 0; }

SshConn::Clock::duration SshConn::silent_for() const {
  return client ? client->silent_for() : Clock::duration::zero();
}

void SshConn::ask_for_answer() {
  if (client) client->ask_for_answer();
}

asio::awaitable<Result<Channel>> SshConn::open_channel(
    std::optional<std::chrono::nanoseconds> answer_limit) {
  VORN_CO_ASSIGN(OpenedChannel opened, co_await open_channel_and_conn(answer_limit));
  co_return std::move(opened.channel);
}

asio::awaitable<Result<OpenedChannel>> SshConn::open_channel_and_conn(
    std::optional<std::chrono::nanoseconds> answer_limit) {
  co_return co_await walk_to_channel(answer_limit, std::nullopt);
}

asio::awaitable<Result<OpenedChannel>> SshConn::open_channel_within(
    std::chrono::nanoseconds time_left) {
  co_return co_await walk_to_channel(std::nullopt, time_left);
}

asio::awaitable<Result<OpenedChannel>> SshConn::walk_to_channel(
    std::optional<std::chrono::nanoseconds> answer_limit,
    std::optional<std::chrono::nanoseconds> time_left) {
  std::shared_ptr<SshConn> c = shared_from_this();
  bool renewed = false;
  std::shared_ptr<SshConn> asked_again;
  for (;;) {
    c->touch();
    const std::uint64_t released = c->client ? c->client->channels_released() : 0;
    const std::uint64_t at_refusal = c->client ? c->client->released_at_refusal() : 0;
    std::chrono::nanoseconds limit = answer_limit.value_or(c->stall_limit);
    // A stall found only when the step's own limit runs out leaves the connection
    // pooled and the step failed; found half-way, it leaves time for a fresh one.
    if (time_left && c->renew) limit = std::min(limit, *time_left / 2);
    auto opened = co_await unless_silent(c, open_channel_on(c->client, std::nullopt), limit);
    if (!opened) {
      if (co_await cancellation_requested()) co_return cancelled_error();
      // A connection that stalled (a peer or path gone silent without a reset) would
      // otherwise hold every open until keepalives give up on it, minutes later.
      co_await c->give_up(limit);
      if (!answer_limit && c->renew && !renewed) {
        renewed = true;
        VORN_CO_ASSIGN(auto fresh, co_await (*c->renew)());
        if (fresh) {
          c = std::move(fresh);
          continue;
        }
      }
      co_return make_error(ErrorCode::kConnect, "open channel on '{}': no answer within {}ms",
                           c->alias, whole_ms(limit));
    }
    if (opened->ok()) co_return OpenedChannel{std::move(*opened).value(), c};
    // A caller that gave up walks no further: an abandoned open adds nothing.
    if (co_await cancellation_requested()) co_return cancelled_error();
    // sshd gives a session's place back only once it has handled the close of the
    // channel that held it, after the packets read with that close: an open that
    // came together with it is refused though the place is free by the time the
    // refusal arrives. A connection that had a channel of ours given back since it
    // last refused is asked once more before it counts as full.
    if (!c->is_closed()) {
      c->client->note_refusal(released);
      if (released > at_refusal && asked_again != c) {
        asked_again = c;
        continue;
      }
    }
    Error e =
        make_error(ErrorCode::kConnect, "open channel on '{}': {}", c->alias, opened->error());
    // The pool replaces a closed first connection when a get finds it closed; an
    // open that finds it so first (the get came before the close was read) has
    // the pool do the same, so the replacement is made and logged one way.
    if (c->renew && !renewed && c->is_closed()) {
      renewed = true;
      VORN_CO_ASSIGN(auto fresh, co_await (*c->renew)());
      if (fresh) {
        c = std::move(fresh);
        continue;
      }
    }
    if (!c->grow) co_return e;
    if (c->index + 1 >= kMaxConnectionsPerHost) {
      if (c->is_closed()) co_return e;
      co_return make_error(ErrorCode::kBusy,
                           "'{}' refuses more channels: {} connections are open and each is full "
                           "(sshd MaxSessions)",
                           c->alias, kMaxConnectionsPerHost)
          .with_hint(
              "close idle sessions (`vorn session list`, `session close`) or let running jobs "
              "finish, then retry");
    }
    VORN_CO_ASSIGN(auto guard, co_await c->next_lock.lock());
    if (co_await cancellation_requested()) co_return cancelled_error();
    if (std::shared_ptr<SshConn> n = c->next(); n && !n->is_closed() && !n->given_up()) {
      guard.unlock();
      c = std::move(n);
      continue;
    }
    // The lock stays held while the connection is made, so failures at the
    // same moment add one connection, not several.
    VORN_CO_ASSIGN(std::shared_ptr<SshConn> m, co_await (*c->grow)());
    m->grow = c->grow;
    m->index = c->index + 1;
    // The link this one takes the place of ended on its own (closed, given up): the
    // pool loses it here.
    if (auto old = c->next()) note_chain_drop(*old);
    c->set_next(m);
    guard.unlock();
    c = std::move(m);
  }
}

asio::awaitable<Result<Channel, std::string>> SshConn::open_direct_tcpip(
    std::string host, std::uint32_t port, std::string originator, std::uint32_t originator_port) {
  std::shared_ptr<SshConn> c = shared_from_this();
  DirectTcpipTarget target{std::move(host), port, std::move(originator), originator_port};
  for (bool renewed = false;; renewed = true) {
    c->touch();
    auto opened = co_await unless_silent(c, open_channel_on(c->client, target), c->stall_limit);
    if (opened) co_return std::move(*opened);
    if (co_await cancellation_requested()) co_return std::string("operation cancelled");
    co_await c->give_up(c->stall_limit);
    if (renewed || !c->renew) {
      co_return fmt::format("no answer within {}ms", whole_ms(c->stall_limit));
    }
    auto fresh = co_await (*c->renew)();
    if (!fresh.ok()) co_return std::move(fresh).error().message;
    if (!*fresh) co_return fmt::format("no answer within {}ms", whole_ms(c->stall_limit));
    c = std::move(*fresh);
  }
}

asio::awaitable<Result<std::uint32_t>> SshConn::listen_forward(std::string address,
                                                               std::uint32_t port) {
  std::shared_ptr<SshConn> self = shared_from_this();
  auto session = client;
  auto work = [session, address, port]() -> asio::awaitable<Result<std::uint32_t>> {
    SshSession& s = *session;
    VORN_CO_ASSIGN(auto guard, co_await s.global_requests().lock());
    // libssh says only "Global request tcpip-forward failed"; what happened is told
    // by whether the connection was there before the request and after the answer.
    if (s.closed()) co_return Error(ErrorCode::kConnect, "Channel send error");
    int bound = 0;
    bool cancelled = false;
    int rc = co_await s.drive(
        [&] {
          return ssh_channel_listen_forward(s.raw(), address.empty() ? nullptr : address.c_str(),
                                            static_cast<int>(port), &bound);
        },
        &cancelled);
    if (rc == SSH_OK) co_return static_cast<std::uint32_t>(port != 0 ? port : bound);
    if (cancelled) co_return cancelled_error();
    if (s.closed()) co_return Error(ErrorCode::kConnect, "Disconnected");
    co_return Error(ErrorCode::kConnect, "The request was rejected by the other party");
  };
  // The wait covers the queue of global requests too: a keepalive probe left
  // unanswered on a silent path holds it. No probe can go out while the request
  // waits (libssh keeps one reply state for all of them), but none is needed: a
  // live server answers a listener request at once.
  auto granted =
      co_await unless_silent(self, on_strand<Result<std::uint32_t>>(*session, work), stall_limit);
  if (granted) co_return std::move(*granted);
  if (co_await cancellation_requested()) co_return cancelled_error();
  co_await give_up(stall_limit);
  co_return Error(ErrorCode::kConnect, "Disconnected");
}

asio::awaitable<Result<void>> SshConn::cancel_forward(std::string address, std::uint32_t port) {
  std::shared_ptr<SshConn> self = shared_from_this();
  auto session = client;
  auto work = [session, address, port]() -> asio::awaitable<Result<void>> {
    SshSession& s = *session;
    VORN_CO_ASSIGN(auto guard, co_await s.global_requests().lock());
    bool cancelled = false;
    int rc = co_await s.drive(
        [&] {
          return ssh_channel_cancel_forward(s.raw(), address.c_str(), static_cast<int>(port));
        },
        &cancelled);
    if (rc == SSH_OK) co_return ok_result();
    if (cancelled) co_return cancelled_error();
    co_return s.failure();
  };
  // Watched as a listener request is: on a silent path the request, or the keepalive
  // probe ahead of it in the queue, would wait until the keepalive gives up.
  auto answered =
      co_await unless_silent(self, on_strand<Result<void>>(*session, work), stall_limit);
  if (answered) co_return std::move(*answered);
  if (co_await cancellation_requested()) co_return cancelled_error();
  co_await give_up(stall_limit);
  co_return connection_stalled_error(stall_limit);
}

asio::awaitable<void> SshConn::watch_close(std::function<void()> on_close) {
  auto session = client;
  if (!session) {
    on_close();
    co_return;
  }
  auto work = [session, on_close]() -> asio::awaitable<int> {
    session->set_close_listener(on_close);
    co_return 0;
  };
  co_await on_strand<int>(*session, work);
}

asio::awaitable<void> SshConn::disconnect() {
  // The connections grown behind this one serve its host only through it: they end
  // with it rather than live on, unreachable, for as long as something holds them.
  for (std::shared_ptr<SshConn> c = shared_from_this(); c;) {
    if (auto session = c->client) {
      auto work = [session]() -> asio::awaitable<int> {
        session->shut_down(std::nullopt);
        co_return 0;
      };
      co_await on_strand<int>(*session, work);
    }
    auto guard = co_await c->next_lock.lock();
    if (!guard.ok()) co_return;
    c = c->next();
  }
}

std::optional<std::string> format_new_host_key_notice(SshConn& conn) {
  if (!conn.host_key_outcome || conn.host_key_outcome->kind != HostKeyOutcome::Kind::kNewKey) {
    return std::nullopt;
  }
  const HostKeyOutcome& o = *conn.host_key_outcome;
  std::string text =
      o.saved
          ? fmt::format("new host key for {} trusted on first use: {}", conn.alias, o.fingerprint)
          : fmt::format(
                "new host key for {} accepted for this connection but NOT saved (known_hosts "
                "not writable): {}",
                conn.alias, o.fingerprint);
  if (conn.host_key_notice_given.exchange(true)) return std::nullopt;
  return text;
}

}  // namespace vorn
