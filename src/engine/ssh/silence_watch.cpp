#include "engine/ssh/silence_watch.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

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

}  // namespace vorn
