#include "engine/ssh/silence_watch.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/async/sleep.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {
namespace {

std::string limit_text(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

}  // namespace

Error connection_stalled_error(std::chrono::nanoseconds limit) {
  return make_error(ErrorCode::kTimeout,
                    "ssh: the connection stalled: nothing came from the server for {}",
                    limit_text(limit));
}

SilenceWatch::SilenceWatch(std::shared_ptr<SshConn> conn, std::chrono::nanoseconds limit)
    : conn_(std::move(conn)),
      limit_(std::max<std::chrono::nanoseconds>(limit, std::chrono::milliseconds(1))),
      seen_(conn_->bytes_in()),
      quiet_since_(Clock::now()) {}

std::chrono::nanoseconds SilenceWatch::tick() const {
  return std::max<std::chrono::nanoseconds>(limit_ / 8, std::chrono::milliseconds(1));
}

bool SilenceWatch::stalled(bool waiting, Clock::time_point now) {
  const std::uint64_t in = conn_->bytes_in();
  if (!waiting || in != seen_) {
    seen_ = in;
    quiet_since_ = now;
    asked_ = false;
    return false;
  }
  if (now - quiet_since_ >= limit_) return true;
  // The awaited answer may be slow in coming (a server busy on a slow disk): a
  // live server answers a probe however busy the request is.
  if (!asked_ && now - quiet_since_ >= limit_ / 2) {
    asked_ = true;
    conn_->ask_for_answer();
  }
  return false;
}

std::string stalled_connection_text(std::string_view host, std::chrono::seconds silence) {
  return fmt::format("nothing came from {} for {}s; the connection to it stalled and is given up",
                     host, silence.count());
}

LimitWatch::LimitWatch(std::shared_ptr<SshConn> conn, Clock::time_point deadline)
    : conn_(std::move(conn)), deadline_(deadline), ask_at_(deadline - conn_->stall_limit / 2) {}

void LimitWatch::tick(Clock::time_point now) {
  if (judged_ || now < ask_at_) return;
  judged_ = true;
  // A server heard from since then cannot have been silent for the stall limit by the
  // deadline: no need to ask it.
  if (now >= deadline_ || conn_->silent_for() < conn_->stall_limit / 2) return;
  asked_ = true;
  conn_->ask_for_answer();
}

asio::awaitable<void> LimitWatch::until_deadline() {
  // Named, not tested in place: g++ 12 builds `if (!co_await ...) co_return;` followed
  // by a call here into a frame that crashes on its first resume.
  const bool asking = co_await sleep_until(ask_at_);
  if (!asking) co_return;
  tick(Clock::now());
  (void)co_await sleep_until(deadline_);
}

std::optional<std::chrono::seconds> LimitWatch::stalled() const {
  if (!asked_) return std::nullopt;
  const auto silence = conn_->silent_for();
  if (silence < conn_->stall_limit) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(silence);
}

asio::awaitable<std::optional<std::chrono::seconds>> LimitWatch::give_up_if_stalled() {
  const std::optional<std::chrono::seconds> silence = stalled();
  if (silence) co_await conn_->give_up(*silence);
  co_return silence;
}

}  // namespace vorn
