#include "engine/copy/transfer_file_ahead.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/async/blocking.hpp"
#include "core/async/context_hold_impl.hpp"
#include "core/async/notifier.hpp"
#include "core/hex.hpp"
#include "engine/copy/transfer_impl.hpp"

namespace vorn {

namespace {

// SHA-256 as fetched once for the process and never freed. A state may still be held by a
// job of the blocking pool when the process exits, while libcrypto tears itself down from
// its exit handler; with a digest fetched for it alone, that job would be the digest's last
// holder and free it, and the provider with it, under the teardown. Held here, the job only
// lets go of a count.
const EVP_MD* sha256_digest() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

struct Sha256State::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256State::Sha256State() : ctx_(std::make_unique<Ctx>()) {
  EVP_DigestInit_ex(ctx_->md, sha256_digest(), nullptr);
}
Sha256State::~Sha256State() = default;

void Sha256State::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256State::hex() {
  unsigned char d[32];
  EVP_DigestFinal_ex(ctx_->md, d, nullptr);
  return hex_lower(d, sizeof d);
}

std::string Sha256State::hex_so_far() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(copy.get(), ctx_->md);
  unsigned char d[32];
  EVP_DigestFinal_ex(copy.get(), d, nullptr);
  return hex_lower(d, sizeof d);
}

std::optional<LocalFileSeen> local_file_seen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return LocalFileSeen{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec};
}

Result<std::size_t, std::string> read_local_chunk(int fd, std::uint64_t& offset,
                                                  std::uint64_t size_hint, bool& at_end,
                                                  std::string& out, std::size_t max,
                                                  std::uint64_t limit) {
  std::size_t want = max;
  if (size_hint >= offset)
    want = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_hint - offset + 1));
  if (offset >= limit) {
    at_end = true;
    return std::size_t{0};
  }
  want = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit - offset));
  const std::size_t old = out.size();
  out.resize(old + want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n =
        ::pread(fd, out.data() + old + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.resize(old);
      return std::string(std::strerror(errno));
    }
    if (n == 0) {
      at_end = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(old + got);
  offset += got;
  if (offset >= limit) at_end = true;
  return got;
}

namespace {

// Buffers kept for the next chunks; more would only hold memory.
constexpr std::size_t kSpareBuffers = 8;

void keep_spare(std::vector<std::string>& spare, std::string buf) {
  if (spare.size() < kSpareBuffers && buf.capacity() != 0) {
    buf.clear();
    spare.push_back(std::move(buf));
  }
}

// From a job of the blocking pool: wakes the copy waiting for `s->changed`. The
// wake-up is handed to the copy's io_context and made there, so the job touches
// nothing of the copy's executors, which may go with their context the moment the
// copy has resumed (context_hold_impl.hpp).
template <class State>
void wake_copy(ContextHold& hold, const std::shared_ptr<State>& s) {
  auto wake = [s] { s->changed.notify_here(); };
  hold.post(std::make_unique<decltype(wake)>(std::move(wake)));
}

std::string take_spare(std::vector<std::string>& spare) {
  if (spare.empty()) return {};
  std::string buf = std::move(spare.back());
  spare.pop_back();
  return buf;
}

}  // namespace

struct LocalReadAhead::State {
  // Touched only by the one job running.
  int fd;
  std::uint64_t offset;
  std::uint64_t size_hint;
  std::size_t chunk;
  std::shared_ptr<Sha256State> sha;
  std::uint64_t limit;

  ChangeSignal changed;
  std::mutex mutex;
  // Under `mutex`:
  std::deque<std::string> ready;
  std::size_t ready_bytes = 0;
  std::vector<std::string> spare;
  bool running = false;  // a job is reading
  bool waiting = false;  // the reader waits for `changed`
  bool end = false;      // a job saw the end of the file
  bool stopped = false;  // the reader is gone
  std::optional<std::string> error;

  State(int f, std::uint64_t o, std::uint64_t s, std::size_t c, std::shared_ptr<Sha256State> h,
        std::uint64_t l)
      : fd(f), offset(o), size_hint(s), chunk(c), sha(std::move(h)), limit(l) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Reads chunks until `kAheadBytes` are ready, the end, a failure, or the reader left.
  static void run(const std::shared_ptr<State>& s, ContextHold& hold) {
    // The reader may wait for the end or a failure seen by the last round.
    bool wake_at_end = false;
    for (;;) {
      std::string buf;
      {
        std::lock_guard lock(s->mutex);
        if (s->end || s->error || s->stopped || s->ready_bytes >= kAheadBytes) {
          s->running = false;
          wake_at_end = std::exchange(s->waiting, false);
          break;
        }
        buf = take_spare(s->spare);
      }
      bool end = false;
      auto got = read_local_chunk(s->fd, s->offset, s->size_hint, end, buf, s->chunk, s->limit);
      if (got.ok() && s->sha && !buf.empty()) s->sha->update(buf);
      bool wake = false;
      {
        std::lock_guard lock(s->mutex);
        if (!got.ok()) {
          s->error = got.error();
        } else {
          if (!buf.empty()) {
            s->ready_bytes += buf.size();
            s->ready.push_back(std::move(buf));
          }
          s->end = s->end || end;
        }
        wake = std::exchange(s->waiting, false);
      }
      if (wake) wake_copy(hold, s);
    }
    if (wake_at_end) wake_copy(hold, s);
  }

  // Under `mutex`: starts a job unless one runs or none is needed.
  void start_locked(const std::shared_ptr<State>& self, const asio::any_io_executor& copy) {
    if (running || end || error || stopped) return;
    running = true;
    asio::post(blocking_executor(),
               [self, hold = ContextHold(copy)]() mutable { run(self, hold); });
  }
};

LocalReadAhead::LocalReadAhead(int fd, std::uint64_t offset, std::uint64_t size_hint,
                               std::size_t chunk, std::shared_ptr<Sha256State> sha,
                               std::uint64_t limit)
    : state_(std::make_shared<State>(fd, offset, size_hint, chunk, std::move(sha), limit)) {}

LocalReadAhead::~LocalReadAhead() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
}

bool LocalReadAhead::at_end() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready.empty() && state_->end && !state_->error;
}

std::optional<LocalFileSeen> LocalReadAhead::seen_now() const {
  // The descriptor lives as long as the state; an fstat beside a job's pread is safe.
  return local_file_seen(state_->fd);
}

asio::awaitable<Result<void, std::string>> LocalReadAhead::next(std::string& out) {
  State& s = *state_;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto seen = s.changed.generation();
    {
      std::lock_guard lock(s.mutex);
      if (!s.ready.empty()) {
        keep_spare(s.spare, std::move(out));
        out = std::move(s.ready.front());
        s.ready.pop_front();
        s.ready_bytes -= out.size();
        // Refilled in batches: a job reads from half full to full.
        if (s.ready_bytes <= kAheadBytes / 2) s.start_locked(state_, ex);
        co_return Result<void, std::string>{};
      }
      if (s.error) co_return *s.error;
      if (s.end) {
        out.clear();
        co_return Result<void, std::string>{};
      }
      s.start_locked(state_, ex);
      s.waiting = true;
    }
    auto waiting = s.changed.wait_change(seen);
    if (auto w = co_await std::move(waiting); !w.ok()) co_return w.error().message;
  }
}

struct LocalWriteBehind::State {
  // Touched only by the one job running, or by `finish` once none runs.
  int fd;
  std::shared_ptr<Sha256State> sha;
  std::string dst;

  ChangeSignal changed;
  std::mutex mutex;
  // Under `mutex`:
  struct Piece {
    std::string buf;
    std::size_t from = 0;  // the bytes to write start here
  };
  std::deque<Piece> queue;
  std::size_t queued_bytes = 0;
  std::vector<std::string> spare;
  bool running = false;
  bool waiting = false;
  bool stopped = false;
  std::optional<Error> error;

  State(int f, std::shared_ptr<Sha256State> h, std::string d)
      : fd(f), sha(std::move(h)), dst(std::move(d)) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  Result<void> write_all(std::string_view buf) const {
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return classify_io_error(nullptr, "write", dst,
                                 n < 0 ? std::strerror(errno) : "wrote nothing");
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Writes chunks until none is left, a failure, or the writer left.
  static void run(const std::shared_ptr<State>& s, ContextHold& hold) {
    // The writer may wait for the end of the writes (its finish).
    bool wake_at_end = false;
    for (;;) {
      Piece piece;
      {
        std::lock_guard lock(s->mutex);
        if (s->queue.empty() || s->error || s->stopped) {
          s->running = false;
          wake_at_end = std::exchange(s->waiting, false);
          break;
        }
        piece = std::move(s->queue.front());
        s->queue.pop_front();
      }
      const std::string_view bytes = std::string_view(piece.buf).substr(piece.from);
      if (s->sha) s->sha->update(bytes);
      auto written = s->write_all(bytes);
      bool wake = false;
      {
        std::lock_guard lock(s->mutex);
        s->queued_bytes -= bytes.size();
        keep_spare(s->spare, std::move(piece.buf));
        if (!written.ok()) {
          s->error = std::move(written).error();
          s->queue.clear();
          s->queued_bytes = 0;
        }
        // A writer waiting for room goes on once half of it is free.
        if (s->waiting && (s->error || s->queued_bytes <= 2 * kBatchBytes)) {
          s->waiting = false;
          wake = true;
        }
      }
      if (wake) wake_copy(hold, s);
    }
    if (wake_at_end) wake_copy(hold, s);
  }

  void start_locked(const std::shared_ptr<State>& self, const asio::any_io_executor& copy) {
    if (running || queue.empty() || error || stopped) return;
    running = true;
    asio::post(blocking_executor(),
               [self, hold = ContextHold(copy)]() mutable { run(self, hold); });
  }
};

LocalWriteBehind::LocalWriteBehind(int fd, std::shared_ptr<Sha256State> sha, std::string dst)
    : state_(std::make_shared<State>(fd, std::move(sha), std::move(dst))) {}

LocalWriteBehind::~LocalWriteBehind() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
}

asio::awaitable<Result<void>> LocalWriteBehind::write(std::string& chunk, std::size_t from) {
  State& s = *state_;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(s.mutex);
    if (s.error) co_return *s.error;
    if (chunk.size() <= from) co_return Result<void>{};
    s.queued_bytes += chunk.size() - from;
    s.queue.push_back(State::Piece{std::move(chunk), from});
    chunk = take_spare(s.spare);
    // Jobs start on a batch, not on every chunk.
    if (s.queued_bytes >= kBatchBytes) s.start_locked(state_, ex);
  }
  for (;;) {
    const auto seen = s.changed.generation();
    {
      std::lock_guard lock(s.mutex);
      if (s.error) co_return *s.error;
      if (s.queued_bytes <= 4 * kBatchBytes) co_return Result<void>{};
      s.start_locked(state_, ex);
      s.waiting = true;
    }
    auto waiting = s.changed.wait_change(seen);
    VORN_CO_TRY(co_await std::move(waiting));
  }
}

asio::awaitable<Result<int>> LocalWriteBehind::finish() {
  State& s = *state_;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto seen = s.changed.generation();
    {
      std::lock_guard lock(s.mutex);
      if (s.error) co_return *s.error;
      s.start_locked(state_, ex);
      if (!s.running) co_return std::exchange(s.fd, -1);
      s.waiting = true;
    }
    auto waiting = s.changed.wait_change(seen);
    VORN_CO_TRY(co_await std::move(waiting));
  }
}

}  // namespace vorn
