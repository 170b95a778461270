#include "engine/ssh/sftp_file.hpp"

#include <algorithm>
#include <vector>

namespace vorn {

namespace {
// READs a reader lets go missing from its window before it asks again.
constexpr std::size_t kReadRefill = 4;
}  // namespace

SftpFileReader::SftpFileReader(SftpClient& client, std::string handle, std::uint64_t offset,
                               std::size_t window)
    : client_(client),
      handle_(std::move(handle)),
      next_(offset),
      window_(std::max<std::size_t>(window, 1)) {}

asio::awaitable<SftpResult<SftpFileReader::Slot>> SftpFileReader::ask(std::uint64_t offset,
                                                                      std::uint32_t len) {
  auto sending = client_.send(sftp::kRead, SftpClient::read_body(handle_, offset, len));
  VORN_CO_ASSIGN(auto sent, co_await std::move(sending));
  co_return Slot{offset, len, std::move(sent)};
}

asio::awaitable<SftpResult<void>> SftpFileReader::fill() {
  // The missing READs go out together, in one write to the channel, once a few are
  // missing (or none is left in flight) rather than one per reply taken.
  const std::size_t missing = end_ ? 0 : window_ - std::min(slots_.size(), window_);
  if (missing == 0 || (missing < std::min(kReadRefill, window_) && !slots_.empty())) {
    co_return SftpResult<void>{};
  }
  const std::uint32_t len = client_.read_chunk();
  std::vector<SftpRequest> batch;
  std::vector<std::uint32_t> lens;
  std::uint64_t at = next_;
  for (std::size_t i = slots_.size(); i < window_ && at < limit_; ++i) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, limit_ - at));
    batch.push_back({sftp::kRead, SftpClient::read_body(handle_, at, n)});
    lens.push_back(n);
    at += n;
  }
  if (at >= limit_) end_ = true;  // nothing more is asked for
  if (batch.empty()) co_return SftpResult<void>{};
  auto sending = client_.send_batch(std::move(batch));
  VORN_CO_ASSIGN(auto sent, co_await std::move(sending));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    slots_.push_back(Slot{next_, lens[i], std::move(sent[i])});
    next_ += lens[i];
  }
  co_return SftpResult<void>{};
}

asio::awaitable<SftpResult<bool>> SftpFileReader::next_data(std::string& body, std::size_t& from,
                                                            std::size_t group) {
  auto filling = fill();
  VORN_CO_TRY(co_await std::move(filling));
  if (slots_.empty()) co_return false;
  if (answered_ == 0 && group > 0) {
    // The server answers in order: waiting for the last reply of the group first takes
    // one wake-up for all of them instead of one per reply.
    std::size_t need = 0;
    for (std::size_t asked = 0; need < slots_.size() && asked < group; ++need)
      asked += slots_[need].len;
    if (need > 1) {
      auto answering = client_.wait_answered(slots_[need - 1].sent);
      VORN_CO_TRY(co_await std::move(answering));
      answered_ = need;
    }
  }
  Slot slot = std::move(slots_.front());
  slots_.pop_front();
  if (answered_ > 0) --answered_;
  auto waiting = client_.wait_reply(slot.sent);
  VORN_CO_ASSIGN(auto reply, co_await std::move(waiting));
  VORN_CO_ASSIGN(auto taken, SftpClient::data_result(reply, slot.len));
  if (!taken) {
    // Every later request lies past the end too; their replies are dropped.
    end_ = true;
    slots_.clear();
    co_return false;
  }
  const std::string_view data = *taken;
  if (data.size() < slot.len) {
    // A short reply (a server may cap its reads): the rest is asked for at once and
    // comes before every later slot, so bytes still leave in file order.
    const auto rest = static_cast<std::uint32_t>(slot.len - data.size());
    auto asking = ask(slot.offset + data.size(), rest);
    VORN_CO_ASSIGN(auto again, co_await std::move(asking));
    slots_.push_front(std::move(again));
    answered_ = 0;
  }
  from = static_cast<std::size_t>(data.data() - reply.body.data());
  const std::size_t size = data.size();
  body = std::move(reply.body);
  body.resize(from + size);
  co_return true;
}

asio::awaitable<SftpResult<std::size_t>> SftpFileReader::read(std::string& out, std::size_t max) {
  std::size_t got = 0;
  // Only the first reply waits for the group this call needs.
  std::size_t group = max;
  while (got < max) {
    std::string body;
    std::size_t from = 0;
    auto stepping = next_data(body, from, group);
    VORN_CO_ASSIGN(auto more, co_await std::move(stepping));
    if (!more) break;
    group = 0;
    out.append(body, from);
    got += body.size() - from;
    client_.recycle(std::move(body));
  }
  co_return got;
}

asio::awaitable<SftpResult<void>> SftpFileReader::take(std::string& body, std::size_t& from) {
  from = 0;
  body.clear();
  // Replies are taken in groups of those a refill asks again for.
  auto stepping = next_data(body, from, kReadRefill * client_.read_chunk());
  VORN_CO_ASSIGN(auto more, co_await std::move(stepping));
  if (!more) body.clear();
  co_return SftpResult<void>{};
}

SftpFileWriter::SftpFileWriter(SftpClient& client, std::string handle, std::uint64_t offset,
                               std::size_t window)
    : client_(client),
      handle_(std::move(handle)),
      next_(offset),
      window_(std::max<std::size_t>(window, 1)) {}

asio::awaitable<void> SftpFileWriter::settle(std::size_t count) {
  count = std::min(count, inflight_.size());
  if (count > 1) {
    // Answered in order: the newest of the group first, one wake-up for all of them.
    auto answering = client_.wait_answered(inflight_[count - 1].sent);
    if (auto a = co_await std::move(answering); !a.ok()) {
      if (!failure_) failure_ = a.error();
      co_return;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto settling = settle_oldest();
    co_await std::move(settling);
  }
}

asio::awaitable<void> SftpFileWriter::settle_oldest() {
  Slot slot = std::move(inflight_.front());
  inflight_.pop_front();
  inflight_bytes_ -= slot.bytes;
  auto waiting = client_.wait_reply(std::move(slot.sent));
  auto reply = co_await std::move(waiting);
  if (!reply.ok()) {
    if (!failure_) failure_ = reply.error();
  } else if (auto s = SftpClient::status_result(*reply); !s.ok() && !failure_) {
    failure_ = s.error();
  }
}

bool SftpFileWriter::fits(std::size_t count, std::size_t bytes) const {
  return inflight_.size() + count < window_ && inflight_bytes_ + bytes <= kSftpWriteBytesInFlight;
}

asio::awaitable<SftpResult<void>> SftpFileWriter::write(std::string_view data) {
  const std::size_t chunk = client_.write_chunk();
  while (!data.empty()) {
    if (failure_) co_return *failure_;
    if (!inflight_.empty() && !fits(0, std::min(chunk, data.size()))) {
      // Full: room is made for half of what may be in flight, filled at once, so that
      // WRITEs leave in trains of 512 KiB rather than one per reply taken.
      std::size_t count = 0;
      std::size_t left_bytes = inflight_bytes_;
      while (count < inflight_.size() &&
             (left_bytes > kSftpWriteBytesInFlight / 2 || inflight_.size() - count > window_ / 2)) {
        left_bytes -= inflight_[count].bytes;
        ++count;
      }
      auto settling = settle(count);
      co_await std::move(settling);
      if (failure_) co_return *failure_;
    }
    // The pieces that fit in flight now go out together, in one write to the channel.
    std::vector<SftpRequest> batch;
    std::vector<std::size_t> sizes;
    std::uint64_t at = next_;
    std::size_t bytes = 0;
    while (!data.empty()) {
      const std::string_view piece = data.substr(0, std::min(chunk, data.size()));
      if (!batch.empty() && !fits(batch.size(), bytes + piece.size())) break;
      batch.push_back(
          {sftp::kWrite,
           SftpClient::write_head(handle_, at, static_cast<std::uint32_t>(piece.size())), piece});
      sizes.push_back(piece.size());
      at += piece.size();
      bytes += piece.size();
      data.remove_prefix(piece.size());
    }
    auto sending = client_.send_batch(std::move(batch));
    auto sent = co_await std::move(sending);
    if (!sent.ok()) {
      failure_ = sent.error();
      co_return std::move(sent).error();
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      inflight_.push_back(Slot{std::move((*sent)[i]), sizes[i]});
      inflight_bytes_ += sizes[i];
      next_ += sizes[i];
    }
  }
  if (failure_) co_return *failure_;
  co_return SftpResult<void>{};
}

asio::awaitable<SftpResult<void>> SftpFileWriter::finish() {
  auto settling = settle(inflight_.size());
  co_await std::move(settling);
  while (!inflight_.empty()) {
    auto rest = settle_oldest();
    co_await std::move(rest);
  }
  if (failure_) co_return *failure_;
  co_return SftpResult<void>{};
}

}  // namespace vorn
