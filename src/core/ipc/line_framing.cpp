#include "core/ipc/line_framing.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace vorn {

LineAssembler::LineAssembler(std::string expected_prefix, std::size_t limit)
    : prefix_(std::move(expected_prefix)), limit_(limit), prefix_confirmed_(prefix_.empty()) {}

Error invalid_token_error() { return Error(ErrorCode::kDaemon, "invalid daemon token"); }

Result<bool> LineAssembler::feed(std::string_view chunk) {
  auto lf = chunk.find('\n');
  line_.append(chunk.substr(0, lf));
  if (!prefix_confirmed_) {
    // Every byte of the span is compared before deciding, so the time taken does not
    // tell how many leading bytes were right.
    std::size_t span = std::min(prefix_.size(), line_.size());
    unsigned char diff = 0;
    for (std::size_t i = 0; i < span; ++i) {
      diff |= static_cast<unsigned char>(line_[i] ^ prefix_[i]);
    }
    if (diff != 0) return invalid_token_error();
    if (line_.size() >= prefix_.size()) prefix_confirmed_ = true;
  }
  if (lf != std::string_view::npos) return true;
  if (line_.size() > limit_) return Error::internal("IPC message too large");
  return false;
}

Result<std::string> LineAssembler::finish() && {
  if (!prefix_confirmed_ && !line_.empty()) return invalid_token_error();
  return std::move(line_);
}

Result<std::string> ipc_text_line(std::string line) {
  if (!is_valid_utf8(line)) return Error::internal("IPC message is not UTF-8");
  return line;
}

}  // namespace vorn
