// The SFTP client: INIT/VERSION, then requests matched to replies by id through one
// reader task that runs on a strand of its own (so that its cancellation, emitted when
// the client goes away, never races the reader's own waits).

#include "engine/ssh/sftp.hpp"

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/cancel.hpp"
#include "core/async/deadline_impl.hpp"
#include "core/async/lasting_strand_impl.hpp"
#include "core/async/notifier.hpp"
#include "core/async/race_impl.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "engine/ssh/silence_watch.hpp"

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kProtocolVersion = 3;
// The reader takes up to this much of what libssh has buffered at a time.
constexpr std::size_t kReadChunk = 256 * 1024;
// Packet buffers kept for reuse: their size and how many. A buffer of 128 KiB is
// above malloc's mmap threshold, so each new one was fresh pages (a page fault per
// 4 KiB, a third of a download's client time) and each freed one unmapped again.
constexpr std::size_t kSpareMinBytes = 64 * 1024;
constexpr std::size_t kSpareCount = 32;

SftpError io_error(std::string_view what) { return {fmt::format("I/O: {}", what), std::nullopt}; }
SftpError unexpected() { return {"Unexpected packet", std::nullopt}; }

std::atomic<std::uint64_t> g_sent_on_strand{0};
std::atomic<std::uint64_t> g_sent_off_strand{0};

struct Pending {
  Notifier done;
  // The waiter runs on the connection's strand: its reply resumes it there at once,
  // so that the request it sends next is written in the same turn of the strand.
  bool here = false;
  std::optional<SftpReply> reply;
  std::optional<SftpError> error;
};

std::uint32_t be32(std::string_view b) {
  return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[3]));
}

// The length a packet of `type` (with an id when `with_id`) declares.
std::size_t packet_len(bool with_id, std::string_view body, std::string_view tail) {
  return 1 + (with_id ? 4 : 0) + body.size() + tail.size();
}

// Appends a whole packet to `out`: its header, body, then `tail` (a WRITE's data),
// copied once.
void frame_into(std::string& out, std::uint8_t type, std::optional<std::uint32_t> id,
                std::string_view body, std::string_view tail = {}) {
  sftp::Writer w;
  const std::size_t len = packet_len(id.has_value(), body, tail);
  w.u32(static_cast<std::uint32_t>(len)).u8(type);
  if (id) w.u32(*id);
  out.reserve(out.size() + 4 + len);
  out.append(w.bytes());
  out.append(body);
  out.append(tail);
}

std::string frame(std::uint8_t type, std::optional<std::uint32_t> id, std::string_view body) {
  std::string out;
  frame_into(out, type, id, body);
  return out;
}

}  // namespace

struct SftpCore {
  Channel channel;
  SftpOptions options;
  SftpLimits limits;
  std::map<std::string, std::string> extensions;
  std::uint32_t version = 0;
  AsyncMutex write_lock;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> reader_cancel =
      std::make_shared<asio::cancellation_signal>();
  asio::steady_timer watchdog;  // on `strand`: wakes at the oldest request's deadline
  // Bytes read before the reader task started, after the VERSION.
  std::string inbox;
  // The reply coming in, owned by the reader task on the connection's strand: its body
  // goes to `target` (none: a reply nobody waits for, or one given up on).
  sftp::ReplyFramer framer;
  std::uint8_t reply_type = 0;
  std::shared_ptr<Pending> target;
  std::string body;
  bool broken = false;  // a malformed reply ended the session
  // A reply is coming in for a waiter (`target` set): the session still waits on
  // the server while `pending` is empty. For the watchdog's thread.
  std::atomic<bool> receiving{false};
  // The connection under the channel, watched for a stall while replies are
  // awaited; null for a client started without one.
  std::shared_ptr<SshConn> watched;

  std::mutex mutex;  // guards the fields below; held for one lookup or update
  // The id of the reply `target` is for (written on the connection's strand): a reply
  // that has left `pending` but may still be overdue.
  std::uint32_t incoming_id = 0;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending;
  std::uint32_t next_id = 1;
  std::optional<SftpError> failure;
  std::size_t open_handles = 0;
  // Batches of packets waiting for the write after the current one, by number.
  std::deque<std::pair<std::uint64_t, std::string>> outbox;
  std::uint64_t queued = 0;         // batches numbered so far
  std::uint64_t written = 0;        // batches written to the channel so far
  std::vector<std::string> spares;  // packet buffers for reuse, each empty

  // An empty buffer, with room from an earlier packet when one is spare.
  std::string take_buffer() {
    std::lock_guard lock(mutex);
    if (spares.empty()) return {};
    std::string b = std::move(spares.back());
    spares.pop_back();
    return b;
  }

  void give_back(std::string b) {
    if (b.capacity() < kSpareMinBytes) return;
    b.clear();
    std::lock_guard lock(mutex);
    if (spares.size() < kSpareCount) spares.push_back(std::move(b));
  }
  // When each request sent gives up, in the order sent (one time-out for all, so the
  // order of deadlines is the order sent); entries of answered requests are dropped
  // from the front as they are met.
  std::deque<std::pair<Clock::time_point, std::uint32_t>> deadlines;

  SftpCore(Channel ch, SftpOptions o, asio::any_io_executor ex)
      : channel(std::move(ch)),
        options(o),
        strand(make_lasting_strand(ex)),
        watchdog(strand),
        connection(channel.executor()) {}

  asio::any_io_executor connection;  // the connection's strand, where replies arrive

  // Ends the session for every waiting and later request.
  void fail_all(SftpError e) {
    std::map<std::uint32_t, std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = e;
      waiting.swap(pending);
    }
    for (auto& [id, p] : waiting) {
      p->error = e;
      p->done.notify();
    }
  }

  // Fails the requests whose deadline has passed; the next deadline, or a full time-out
  // from now when nothing is waiting (a request sent later has a later deadline). A
  // reply that stalls half-way is failed too, where its bytes arrive.
  Clock::time_point expire_overdue(const std::shared_ptr<SftpCore>& self) {
    std::vector<std::shared_ptr<Pending>> overdue;
    std::optional<std::uint32_t> stalled;
    Clock::time_point next;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      while (!deadlines.empty()) {
        const auto [at, id] = deadlines.front();
        auto it = pending.find(id);
        if (it != pending.end() || id == incoming_id) {
          if (at > now) break;
          if (it != pending.end()) {
            overdue.push_back(std::move(it->second));
            pending.erase(it);
          } else {
            stalled = id;
          }
        }
        deadlines.pop_front();
      }
      next = deadlines.empty() ? now + options.request_timeout : deadlines.front().first;
    }
    for (auto& p : overdue) {
      p->error = SftpError{"Timeout", std::nullopt};
      p->done.notify();
    }
    if (stalled) {
      asio::post(connection, [self, id = *stalled] {
        if (self->incoming_id == id) self->cut_incoming(SftpError{"Timeout", std::nullopt});
      });
    }
    return next;
  }

  // Fails the reply coming in, if any; the rest of its bytes are dropped as they come.
  // On the connection's strand, or once no more bytes are fed.
  void cut_incoming(const SftpError& e) {
    std::shared_ptr<Pending> cut = std::exchange(target, nullptr);
    if (!cut) return;
    receiving.store(false, std::memory_order_relaxed);
    body.clear();
    cut->error = e;
    cut->done.notify();
  }

  std::uint64_t incoming_limit() const {
    return std::max<std::uint64_t>(options.max_incoming, limits.max_packet);
  }

  // Why a reply announced `len` bytes long is refused, if it is.
  std::optional<SftpError> bad_length(std::uint32_t len) const {
    if (auto bad = sftp::bad_packet_length(len, incoming_limit()))
      return SftpError{*bad, std::nullopt};
    return std::nullopt;
  }

  // The first packet (the VERSION), its length taken off; what came after it stays in
  // `inbox` for the reader task.
  asio::awaitable<SftpResult<std::string>> read_first_packet() {
    std::string buf(4096, '\0');
    for (;;) {
      if (inbox.size() >= 4) {
        const std::uint32_t len = be32(inbox);
        if (auto bad = bad_length(len)) co_return *bad;
        if (inbox.size() >= 4 + static_cast<std::size_t>(len)) {
          std::string packet = inbox.substr(4, len);
          inbox.erase(0, 4 + static_cast<std::size_t>(len));
          co_return packet;
        }
      }
      auto n = co_await channel.read(std::span<char>(buf.data(), buf.size()));
      if (!n.ok()) co_return io_error(n.error().message);
      if (*n == 0) co_return io_error("the channel closed");
      inbox.append(buf.data(), *n);
    }
  }

  // Takes the channel's next bytes into the reply coming in, on the connection's strand:
  // each reply is copied once, straight into the body its waiter receives (a buffer
  // kept from earlier packets), and handed over as soon as it is whole. False once a
  // malformed reply has ended the session.
  bool feed(std::string_view bytes) {
    if (broken) return false;
    auto bad = framer.feed(
        bytes, incoming_limit(),
        [this](std::uint8_t type, std::uint32_t id, std::size_t size) {
          begin_reply(type, id, size);
        },
        [this](std::string_view piece) {
          if (target) body.append(piece);
        },
        [this] { end_reply(); });
    if (bad) return stop({std::move(*bad), std::nullopt});
    return true;
  }

  void begin_reply(std::uint8_t type, std::uint32_t id, std::size_t size) {
    reply_type = type;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(id);
      if (it != pending.end()) {
        target = std::move(it->second);
        pending.erase(it);
        incoming_id = id;
      }
    }
    if (target) {
      receiving.store(true, std::memory_order_relaxed);
      body = take_buffer();
      body.reserve(size);
    }
  }

  void end_reply() {
    std::shared_ptr<Pending> done = std::move(target);
    target.reset();
    if (!done) {
      body.clear();
      return;
    }
    receiving.store(false, std::memory_order_relaxed);
    done->reply = SftpReply{reply_type, std::move(body)};
    body = std::string();
    // The state of the next reply is ready before a waiter resumed here runs.
    if (done->here) {
      done->done.notify_here();
    } else {
      done->done.notify();
    }
  }

  bool stop(SftpError e) {
    broken = true;
    fail_all(std::move(e));
    return false;
  }
};

namespace {

// Stops the watchdog from any thread, after `fail_all` (it runs on the strand, and sees
// the failure before it waits again when the cancel comes before its wait).
void stop_watchdog(const std::shared_ptr<SftpCore>& core) {
  asio::post(core->strand, [core] { core->watchdog.cancel(); });
}

// One timer per session gives up on the requests left unanswered past the time-out,
// where a race per request against a timer of its own cost more than the request.
// It also gives the connection up when the server has said nothing at all for the
// connection's stall limit while replies were awaited: a path gone silent would
// otherwise hold every request for the time-out, and the connection in the pool
// until keepalives end it.
asio::awaitable<void> run_sftp_watchdog(std::shared_ptr<SftpCore> core) {
  std::optional<SilenceWatch> silence;
  if (core->watched) silence.emplace(core->watched, core->watched->stall_limit);
  for (;;) {
    Clock::time_point next = core->expire_overdue(core);
    bool waiting = false;
    {
      std::lock_guard lock(core->mutex);
      if (core->failure) break;
      waiting = !core->pending.empty() || core->receiving.load(std::memory_order_relaxed);
    }
    if (silence) {
      const Clock::time_point now = Clock::now();
      if (silence->stalled(waiting, now)) {
        // The connection is closed before the waiters hear of it: they tell a lost
        // connection from a failed request by that.
        co_await core->watched->give_up(silence->limit());
        const SftpError lost = io_error(connection_stalled_error(silence->limit()).message);
        core->fail_all(lost);
        asio::post(core->connection, [core, lost] { core->cut_incoming(lost); });
        break;
      }
      next = std::min(next, now + silence->tick());
    }
    core->watchdog.expires_at(next);
    auto [ec] =
        co_await core->watchdog.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) break;
  }
}

asio::awaitable<void> close_channel(std::shared_ptr<SftpCore> core) {
  (void)co_await core->channel.close();
}

asio::awaitable<void> run_sftp_reader(std::shared_ptr<SftpCore> core) {
  // The replies are taken apart where the channel's bytes arrive, on the connection's
  // strand: a download of 128 KiB replies in 32 KiB channel packets no longer pays a
  // hop between threads and back for each of them.
  if (core->feed(core->inbox)) {
    core->inbox = std::string();
    auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
    const std::function<void(std::string_view)> sink = [&core](std::string_view bytes) {
      if (core->broken) return;  // what follows a malformed reply is dropped
      // The session is over: the channel closes now, which ends the reading.
      if (!core->feed(bytes)) asio::co_spawn(core->strand, close_channel(core), asio::detached);
    };
    auto read = co_await core->channel.read_to_end(std::span<char>(buf.get(), kReadChunk),
                                                   ChannelStream::kStdout, sink);
    const SftpError ended =
        read.ok() ? io_error("the channel closed") : io_error(read.error().message);
    core->fail_all(ended);
    // The reply that was coming in when the channel ended left `pending` with its
    // first bytes: its waiter hears of the end too. On the connection's strand, where
    // the watchdog may give up on it at the same time.
    asio::post(core->connection, [core, ended] { core->cut_incoming(ended); });
  }
  stop_watchdog(core);
  (void)co_await core->channel.close();
}

}  // namespace

asio::awaitable<SftpResult<std::unique_ptr<SftpClient>>> SftpClient::start(
    Channel channel, SftpOptions options, std::shared_ptr<SshConn> watched) {
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<SftpCore>(std::move(channel), options, ex);
  core->watched = std::move(watched);
  {
    sftp::Writer w;
    w.u32(kProtocolVersion);
    const std::string init = frame(sftp::kInit, std::nullopt, w.bytes());
    if (auto sent = co_await core->channel.write(init); !sent.ok()) {
      co_return io_error(sent.error().message);
    }
  }
  auto reading = core->read_first_packet();
  auto got = co_await with_deadline(std::move(reading), Clock::now() + options.request_timeout);
  if (!got) co_return SftpError{"Timeout", std::nullopt};
  if (!got->ok()) co_return std::move(*got).error();
  VORN_CO_ASSIGN(auto version, version_result(**got, core->extensions));
  core->version = version;

  asio::co_spawn(core->strand, run_sftp_reader(core),
                 asio::bind_cancellation_slot(core->reader_cancel->slot(), asio::detached));
  asio::co_spawn(core->strand, run_sftp_watchdog(core), asio::detached);
  std::unique_ptr<SftpClient> client(new SftpClient(core));
  if (client->has_extension("limits@openssh.com", "1")) {
    auto asked = client->extended("limits@openssh.com", "");
    VORN_CO_ASSIGN(auto reply, co_await std::move(asked));
    VORN_CO_ASSIGN(auto limits, limits_result(reply));
    core->limits = limits;
  }
  co_return client;
}

SftpClient::~SftpClient() {
  if (!core_) return;
  core_->fail_all(io_error("the session was closed"));
  stop_watchdog(core_);
  asio::post(core_->strand,
             [signal = core_->reader_cancel] { signal->emit(asio::cancellation_type::terminal); });
}

asio::awaitable<SftpResult<SftpSent>> SftpClient::send(std::uint8_t type, std::string body,
                                                       std::string_view tail) {
  std::vector<SftpRequest> one;
  one.push_back({type, std::move(body), tail});
  auto sending = send_batch(std::move(one));
  VORN_CO_ASSIGN(auto sent, co_await std::move(sending));
  co_return std::move(sent.front());
}

asio::awaitable<SftpResult<std::vector<SftpSent>>> SftpClient::send_batch(
    std::vector<SftpRequest> requests) {
  std::vector<SftpSent> tickets;
  std::string packets;
  const bool here = core_->channel.on_its_strand();
  auto& sent_from = here ? g_sent_on_strand : g_sent_off_strand;
  sent_from.fetch_add(requests.size(), std::memory_order_relaxed);
  {
    std::lock_guard lock(core_->mutex);
    if (core_->failure) co_return *core_->failure;
    auto& deadlines = core_->deadlines;
    while (!deadlines.empty() && !core_->pending.contains(deadlines.front().second) &&
           deadlines.front().second != core_->incoming_id) {
      deadlines.pop_front();
    }
    const Clock::time_point deadline = Clock::now() + core_->options.request_timeout;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const std::uint32_t id = core_->next_id++;
      auto p = std::make_shared<Pending>();
      p->here = here;
      core_->pending.emplace(id, p);
      deadlines.emplace_back(deadline, id);
      tickets.push_back(SftpSent{id, std::move(p)});
    }
  }
  auto forget = [&] {
    std::lock_guard lock(core_->mutex);
    for (const auto& t : tickets) core_->pending.erase(t.id);
  };
  const std::uint64_t max_out =
      core_->limits.max_packet ? core_->limits.max_packet : core_->options.max_packet;
  std::size_t total = 0;
  for (const auto& r : requests) {
    const std::size_t len = packet_len(true, r.body, r.tail);
    total += 4 + len;
    if (len > max_out) {
      forget();
      co_return SftpError{
          fmt::format("Limit exceeded: a packet of {} bytes is longer than {}", len, max_out),
          std::nullopt};
    }
  }
  packets = core_->take_buffer();
  packets.reserve(total);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    frame_into(packets, requests[i].type, tickets[i].id, requests[i].body, requests[i].tail);
  }
  // Packets of requests sent meanwhile by other tasks wait in `outbox` and go out with
  // the next write: a tree of small files sends a train of packets, not one write
  // (one trip through the connection and one TCP segment) per request.
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(core_->mutex);
    mine = ++core_->queued;
    core_->outbox.emplace_back(mine, std::move(packets));
  }
  auto guard = co_await core_->write_lock.lock();
  if (!guard.ok()) {
    // Given up before anyone wrote them: they are never sent.
    std::lock_guard lock(core_->mutex);
    std::erase_if(core_->outbox, [mine](const auto& b) { return b.first == mine; });
    for (const auto& t : tickets) core_->pending.erase(t.id);
    co_return io_error(guard.error().message);
  }
  std::string out;
  std::vector<std::string> merged;  // batches copied into `out`, their buffers for reuse
  std::uint64_t upto = 0;
  {
    std::lock_guard lock(core_->mutex);
    // An earlier write that carried our packets failed: the session has ended.
    if (core_->failure) co_return *core_->failure;
    if (core_->written >= mine) co_return tickets;
    for (auto& [seq, bytes] : core_->outbox) {
      if (out.empty()) {
        out = std::move(bytes);
      } else {
        out += bytes;
        merged.push_back(std::move(bytes));
      }
    }
    core_->outbox.clear();
    upto = core_->queued;
  }
  for (auto& b : merged) core_->give_back(std::move(b));
  // On the connection's strand the packets go out now, with no hop onto it and back:
  // the write lock is free again before any other task of the strand runs.
  std::string_view rest = out;
  Result<void> sent = ok_result();
  if (core_->channel.on_its_strand()) {
    auto now = core_->channel.write_now(rest);
    if (now.ok()) {
      rest.remove_prefix(*now);
    } else {
      sent = std::move(now).error();
    }
  }
  if (sent.ok() && !rest.empty()) sent = co_await core_->channel.write(rest);
  core_->give_back(std::move(out));
  if (!sent.ok()) {
    forget();
    core_->fail_all(io_error(sent.error().message));
    stop_watchdog(core_);
    co_return io_error(sent.error().message);
  }
  {
    std::lock_guard lock(core_->mutex);
    core_->written = upto;
  }
  co_return tickets;
}

asio::awaitable<SftpResult<SftpReply>> SftpClient::wait_reply(SftpSent sent) {
  auto p = std::static_pointer_cast<Pending>(sent.slot);
  if (!p) co_return SftpError{"Unexpected packet", std::nullopt};
  auto forget = [&] {
    std::lock_guard lock(core_->mutex);
    core_->pending.erase(sent.id);
  };
  // The watchdog fails it when it stays unanswered past the time-out.
  auto waiting = p->done.wait();
  if (auto done = co_await std::move(waiting); !done.ok()) {
    forget();
    co_return io_error(done.error().message);
  }
  if (p->error) co_return *p->error;
  co_return std::move(*p->reply);
}

asio::awaitable<SftpResult<void>> SftpClient::wait_answered(const SftpSent& sent) {
  auto p = std::static_pointer_cast<Pending>(sent.slot);
  if (!p) co_return SftpResult<void>{};
  auto waiting = p->done.wait();
  if (auto done = co_await std::move(waiting); !done.ok()) co_return io_error(done.error().message);
  co_return SftpResult<void>{};
}

asio::awaitable<SftpResult<SftpReply>> SftpClient::request(std::uint8_t type, std::string body) {
  auto sending = send(type, std::move(body));
  VORN_CO_ASSIGN(SftpSent ticket, co_await std::move(sending));
  auto waiting = wait_reply(std::move(ticket));
  co_return co_await std::move(waiting);
}

SftpResult<void> SftpClient::status_result(const SftpReply& reply) {
  if (reply.type != sftp::kStatus) return unexpected();
  sftp::Reader r(reply.body);
  const std::uint32_t code = r.u32();
  std::string message = r.str();
  if (r.failed()) return SftpError{"Bad message: malformed STATUS", std::nullopt};
  if (code == sftp::kOk) return {};
  const std::string name = sftp::status_name(code);
  std::string text = utf8_lossy(message);
  // OpenSSH's server repeats the status name as its message: the name alone says it.
  if (text.empty() || ascii_lower(text) == ascii_lower(name)) return SftpError{name, code};
  return SftpError{fmt::format("{}: {}", name, text), code};
}

namespace {

// A reply that should be of `want`: a STATUS in its place is its error.
SftpResult<void> expect_type(const SftpReply& reply, std::uint8_t want) {
  if (reply.type == want) return {};
  if (reply.type == sftp::kStatus) {
    VORN_TRY(SftpClient::status_result(reply));
  }
  return unexpected();
}

}  // namespace

SftpResult<std::string> SftpClient::handle_result(const SftpReply& reply) {
  if (auto t = expect_type(reply, sftp::kHandle); !t.ok()) return std::move(t).error();
  sftp::Reader r(reply.body);
  std::string handle = r.str();
  if (r.failed()) return SftpError{"Bad message: malformed HANDLE", std::nullopt};
  return handle;
}

SftpResult<sftp::Attrs> SftpClient::attrs_result(const SftpReply& reply) {
  if (auto t = expect_type(reply, sftp::kAttrs); !t.ok()) return std::move(t).error();
  sftp::Reader r(reply.body);
  sftp::Attrs a = r.attrs();
  if (r.failed()) return SftpError{"Bad message: malformed ATTRS", std::nullopt};
  return a;
}

SftpResult<std::string> SftpClient::first_name_result(const SftpReply& reply) {
  if (auto t = expect_type(reply, sftp::kName); !t.ok()) return std::move(t).error();
  sftp::Reader r(reply.body);
  const std::uint32_t count = r.u32();
  std::string name = r.str();
  if (r.failed() || count == 0) return SftpError{"Bad message: malformed NAME", std::nullopt};
  return name;
}

SftpResult<std::optional<std::string_view>> SftpClient::data_result(const SftpReply& reply,
                                                                    std::uint32_t asked) {
  if (reply.type == sftp::kStatus) {
    auto s = status_result(reply);
    if (s.ok()) return unexpected();
    if (s.error().status != sftp::kEof) return std::move(s).error();
    return std::optional<std::string_view>();
  }
  if (reply.type != sftp::kData) return unexpected();
  sftp::Reader r(reply.body);
  const std::string_view data = r.str_view();
  if (r.failed() || data.size() > asked)
    return SftpError{"Bad message: malformed DATA", std::nullopt};
  if (data.empty()) return std::optional<std::string_view>();
  return std::optional<std::string_view>(data);
}

SftpResult<std::uint32_t> SftpClient::version_result(
    std::string_view packet, std::map<std::string, std::string>& extensions) {
  sftp::Reader r(packet);
  if (r.u8() != sftp::kVersion) return unexpected();
  const std::uint32_t version = r.u32();
  while (!r.failed() && r.left() > 0) {
    std::string name = r.str();
    std::string data = r.str();
    if (!r.failed()) extensions.emplace(std::move(name), std::move(data));
  }
  if (r.failed()) return SftpError{"Bad message: malformed VERSION", std::nullopt};
  return version;
}

SftpResult<SftpLimits> SftpClient::limits_result(std::string_view body) {
  sftp::Reader r(body);
  SftpLimits l;
  l.max_packet = r.u64();
  l.max_read = r.u64();
  l.max_write = r.u64();
  l.max_open_handles = r.u64();
  if (r.failed()) return SftpError{"Bad message: malformed limits reply", std::nullopt};
  return l;
}

namespace {

// A request whose reply is a HANDLE, counted against the server's handle limit.
asio::awaitable<SftpResult<std::string>> handle_request(SftpClient& c, SftpCore& core,
                                                        std::uint8_t type, std::string body) {
  {
    std::lock_guard lock(core.mutex);
    const std::uint64_t max = core.limits.max_open_handles;
    if (max != 0 && core.open_handles >= max) {
      co_return SftpError{"Limit exceeded: Handle limit reached", std::nullopt};
    }
    ++core.open_handles;  // taken now, so that concurrent opens count it
  }
  auto asked = c.request(type, std::move(body));
  auto reply = co_await std::move(asked);
  auto release = [&] {
    std::lock_guard lock(core.mutex);
    --core.open_handles;
  };
  if (!reply.ok()) {
    release();
    co_return std::move(reply).error();
  }
  auto handle = SftpClient::handle_result(*reply);
  if (!handle.ok()) release();
  co_return handle;
}

}  // namespace

asio::awaitable<SftpResult<std::string>> SftpClient::opendir(std::string path) {
  co_return co_await handle_request(*this, *core_, sftp::kOpendir, path_body(path));
}

asio::awaitable<SftpResult<std::string>> SftpClient::open(std::string path, std::uint32_t pflags,
                                                          sftp::Attrs attrs) {
  sftp::Writer w;
  w.str(path).u32(pflags).attrs(attrs);
  co_return co_await handle_request(*this, *core_, sftp::kOpen, w.take());
}

asio::awaitable<SftpResult<std::optional<std::vector<SftpName>>>> SftpClient::readdir(
    std::string handle) {
  sftp::Writer w;
  w.str(handle);
  auto asked = request(sftp::kReaddir, w.take());
  VORN_CO_ASSIGN(auto reply, co_await std::move(asked));
  co_return readdir_result(reply);
}

SftpResult<std::optional<std::vector<SftpName>>> SftpClient::readdir_result(
    const SftpReply& reply) {
  if (reply.type == sftp::kStatus) {
    auto s = status_result(reply);
    if (!s.ok() && s.error().status == sftp::kEof) return std::optional<std::vector<SftpName>>();
    if (!s.ok()) return std::move(s).error();
    return unexpected();
  }
  if (reply.type != sftp::kName) return unexpected();
  sftp::Reader r(reply.body);
  const std::uint32_t count = r.u32();
  std::vector<SftpName> names;
  for (std::uint32_t i = 0; i < count && !r.failed(); ++i) {
    SftpName n;
    n.name = r.str();  // the server's bytes: a name that is not UTF-8 is still its name
    n.longname = utf8_lossy(r.str());
    n.attrs = r.attrs();
    names.push_back(std::move(n));
  }
  if (r.failed()) return SftpError{"Bad message: malformed NAME", std::nullopt};
  return std::optional<std::vector<SftpName>>(std::move(names));
}

asio::awaitable<SftpResult<void>> SftpClient::close_handle(std::string handle) {
  sftp::Writer w;
  w.str(handle);
  auto asked = request(sftp::kClose, w.take());
  auto reply = co_await std::move(asked);
  {
    std::lock_guard lock(core_->mutex);
    if (core_->open_handles > 0) --core_->open_handles;
  }
  if (!reply.ok()) co_return std::move(reply).error();
  co_return status_result(*reply);
}

namespace {

asio::awaitable<SftpResult<sftp::Attrs>> attrs_request(SftpClient& c, std::uint8_t type,
                                                       std::string path) {
  sftp::Writer w;
  w.str(path);
  auto asked = c.request(type, w.take());
  VORN_CO_ASSIGN(auto reply, co_await std::move(asked));
  co_return SftpClient::attrs_result(reply);
}

}  // namespace

namespace {

asio::awaitable<SftpResult<void>> status_request(SftpClient& c, std::uint8_t type,
                                                 std::string body) {
  auto asked = c.request(type, std::move(body));
  VORN_CO_ASSIGN(auto reply, co_await std::move(asked));
  co_return SftpClient::status_result(reply);
}

asio::awaitable<SftpResult<std::string>> first_name_request(SftpClient& c, std::uint8_t type,
                                                            std::string path) {
  auto asked = c.request(type, SftpClient::path_body(path));
  VORN_CO_ASSIGN(auto reply, co_await std::move(asked));
  co_return SftpClient::first_name_result(reply);
}

std::string two_paths(std::string_view a, std::string_view b) {
  sftp::Writer w;
  w.str(a).str(b);
  return w.take();
}

}  // namespace

std::string SftpClient::path_body(std::string_view path, const sftp::Attrs* attrs) {
  sftp::Writer w;
  w.str(path);
  if (attrs) w.attrs(*attrs);
  return w.take();
}

std::string SftpClient::read_body(std::string_view handle, std::uint64_t offset,
                                  std::uint32_t len) {
  sftp::Writer w;
  w.str(handle).u64(offset).u32(len);
  return w.take();
}

std::string SftpClient::write_head(std::string_view handle, std::uint64_t offset,
                                   std::uint32_t len) {
  sftp::Writer w;
  w.str(handle).u64(offset).u32(len);
  return w.take();
}

std::string SftpClient::write_body(std::string_view handle, std::uint64_t offset,
                                   std::string_view data) {
  sftp::Writer w;
  w.str(handle).u64(offset).str(data);
  return w.take();
}

namespace {
constexpr std::uint32_t kChunkCap = 128 * 1024;
constexpr std::uint32_t kUnannouncedChunk = 32 * 1024;

std::uint32_t chunk_of(std::uint64_t announced) {
  if (announced == 0) return kUnannouncedChunk;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(announced, kChunkCap));
}
}  // namespace

std::uint32_t SftpClient::read_chunk() const { return chunk_of(core_->limits.max_read); }
std::uint32_t SftpClient::write_chunk() const { return chunk_of(core_->limits.max_write); }

asio::awaitable<SftpResult<void>> SftpClient::remove(std::string path) {
  co_return co_await status_request(*this, sftp::kRemove, path_body(path));
}

asio::awaitable<SftpResult<void>> SftpClient::mkdir(std::string path) {
  const sftp::Attrs none;
  co_return co_await status_request(*this, sftp::kMkdir, path_body(path, &none));
}

asio::awaitable<SftpResult<void>> SftpClient::rename(std::string from, std::string to) {
  co_return co_await status_request(*this, sftp::kRename, two_paths(from, to));
}

asio::awaitable<SftpResult<void>> SftpClient::posix_rename(std::string from, std::string to) {
  sftp::Writer w;
  w.str("posix-rename@openssh.com");
  std::string body = w.take();
  body += two_paths(from, to);
  co_return co_await status_request(*this, sftp::kExtended, std::move(body));
}

asio::awaitable<SftpResult<void>> SftpClient::setstat(std::string path, sftp::Attrs attrs) {
  co_return co_await status_request(*this, sftp::kSetstat, path_body(path, &attrs));
}

asio::awaitable<SftpResult<std::string>> SftpClient::realpath(std::string path) {
  co_return co_await first_name_request(*this, sftp::kRealpath, std::move(path));
}

asio::awaitable<SftpResult<std::string>> SftpClient::readlink(std::string path) {
  co_return co_await first_name_request(*this, sftp::kReadlink, std::move(path));
}

asio::awaitable<SftpResult<sftp::Attrs>> SftpClient::lstat(std::string path) {
  co_return co_await attrs_request(*this, sftp::kLstat, std::move(path));
}

asio::awaitable<SftpResult<sftp::Attrs>> SftpClient::stat(std::string path) {
  co_return co_await attrs_request(*this, sftp::kStat, std::move(path));
}

asio::awaitable<SftpResult<std::string>> SftpClient::extended(std::string name, std::string body) {
  sftp::Writer w;
  w.str(name);
  std::string payload = w.take();
  payload += body;
  auto asked = request(sftp::kExtended, std::move(payload));
  VORN_CO_ASSIGN(auto reply, co_await std::move(asked));
  if (auto t = expect_type(reply, sftp::kExtendedReply); !t.ok()) co_return std::move(t).error();
  co_return std::move(reply.body);
}

SftpResult<SftpFsStats> SftpClient::fs_stats_result(std::string_view body) {
  sftp::Reader r(body);
  SftpFsStats f;
  for (std::uint64_t* field : {&f.bsize, &f.frsize, &f.blocks, &f.bfree, &f.bavail, &f.files,
                               &f.ffree, &f.favail, &f.fsid, &f.flag, &f.namemax}) {
    *field = r.u64();
  }
  if (r.failed()) return SftpError{"Bad message: malformed statvfs reply", std::nullopt};
  return f;
}

asio::awaitable<SftpResult<SftpFsStats>> SftpClient::statvfs(std::string path) {
  if (!has_extension("statvfs@openssh.com", "2")) {
    co_return SftpError{"Operation unsupported: no statvfs@openssh.com",
                        std::uint32_t{sftp::kOpUnsupported}};
  }
  sftp::Writer w;
  w.str(path);
  auto asking = extended("statvfs@openssh.com", w.take());
  VORN_CO_ASSIGN(auto body, co_await std::move(asking));
  co_return fs_stats_result(body);
}

asio::awaitable<void> SftpClient::close() {
  core_->fail_all(io_error("the session was closed"));
  stop_watchdog(core_);
  asio::post(core_->strand,
             [signal = core_->reader_cancel] { signal->emit(asio::cancellation_type::terminal); });
  co_return;
}

const std::map<std::string, std::string>& SftpClient::extensions() const {
  return core_->extensions;
}

bool SftpClient::has_extension(std::string_view name, std::string_view version) const {
  auto it = core_->extensions.find(std::string(name));
  return it != core_->extensions.end() && it->second == version;
}

const SftpLimits& SftpClient::limits() const { return core_->limits; }

std::size_t SftpClient::open_handles() const {
  std::lock_guard lock(core_->mutex);
  return core_->open_handles;
}

void SftpClient::forget_handle() {
  std::lock_guard lock(core_->mutex);
  if (core_->open_handles > 0) --core_->open_handles;
}

void SftpClient::recycle(std::string body) { core_->give_back(std::move(body)); }

asio::any_io_executor SftpClient::executor() const { return core_->connection; }

bool SftpClient::connection_closed() const { return core_->channel.connection_closed(); }

Error sftp_connection_lost(std::string_view what, std::string_view host, std::string_view cause,
                           std::string_view again) {
  if (cause.starts_with("I/O: ")) cause.remove_prefix(5);
  return Error(ErrorCode::kConnect,
               fmt::format("{}: the connection to {} was lost ({})", what, host, cause),
               fmt::format("check the host with `vorn host test {}`, then {}", host, again));
}

SftpSendCounts sftp_send_counts() {
  return {g_sent_on_strand.load(std::memory_order_relaxed),
          g_sent_off_strand.load(std::memory_order_relaxed)};
}

std::uint32_t SftpClient::server_version() const { return core_->version; }

namespace {

Error sftp_unavailable(std::string_view text) {
  return Error(ErrorCode::kRemote, fmt::format("SFTP unavailable: {}", text),
               "the server may have the sftp subsystem disabled; use `file read/write` (exec "
               "based) instead");
}

// The sftp subsystem on `ch` and a started client that watches `conn`.
asio::awaitable<Result<std::unique_ptr<SftpClient>>> start_on_channel(
    Channel ch, std::shared_ptr<SshConn> conn) {
  auto asked = co_await ch.request_subsystem("sftp");
  if (!asked.ok()) {
    // The connection still lives: the server answered and refused the subsystem.
    const bool refused = !ch.connection_closed();
    (void)co_await ch.close();
    if (refused) co_return sftp_unavailable("the server refused the sftp subsystem");
    co_return std::move(asked).error();
  }
  auto starting = SftpClient::start(std::move(ch), SftpOptions{}, std::move(conn));
  auto client = co_await std::move(starting);
  if (!client.ok()) co_return sftp_unavailable(client.error().text);
  co_return std::move(client).value();
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<SftpClient>>> open_sftp_session(PooledConn conn) {
  for (bool again = false;; again = true) {
    VORN_CO_ASSIGN(OpenedChannel opened, co_await conn->open_channel_and_conn());
    std::shared_ptr<SshConn> on = std::move(opened.conn);
    const std::chrono::nanoseconds limit = on->stall_limit;
    // Nothing is sent before the session has started: a stall up to then sends the
    // session to a fresh connection, as a stalled channel open does.
    auto starting = start_on_channel(std::move(opened.channel), on);
    auto silent = on->until_silent(limit);
    auto raced = race(std::move(starting), std::move(silent));
    auto won = co_await std::move(raced);
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return cancelled_error();
    co_await on->give_up(limit);
    if (again || !on->renew) {
      co_return make_error(ErrorCode::kConnect, "SFTP session on '{}': no answer within {}ms",
                           on->alias,
                           std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    }
    // Closed now: the next open has the pool replace it.
    conn = std::move(on);
  }
}

}  // namespace vorn
