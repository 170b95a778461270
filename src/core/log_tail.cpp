#include "core/log_tail.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

constexpr std::uint64_t kBlockBytes = 64 * 1024;

Result<void> read_exact(os::File& file, std::uint64_t offset, char* buf, std::size_t len) {
  std::error_code ec;
  std::size_t n = file.read_at(offset, buf, len, ec);
  if (ec) return Error::from_io(ec.value());
  if (n != len) return Error::io("failed to fill whole buffer");
  return ok_result();
}

// Where the last `lines` lines begin: just after the lines-th LF from the end, the
// file's own final LF not counted.
Result<std::uint64_t> tail_start(os::File& file, std::uint64_t size, std::uint64_t lines) {
  if (lines >= size) return std::uint64_t{0};
  std::vector<char> block(kBlockBytes);
  std::uint64_t counted = 0;
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t len = std::min(end, kBlockBytes);
    const std::uint64_t start = end - len;
    VORN_TRY(read_exact(file, start, block.data(), len));
    for (std::uint64_t i = len; i-- > 0;) {
      if (block[i] != '\n' || start + i == size - 1) continue;
      if (++counted == lines) return start + i + 1;
    }
    end = start;
  }
  return std::uint64_t{0};
}

}  // namespace

Result<std::string> read_file_tail(const std::string& path, std::uint64_t lines) {
  if (lines == 0) return std::string();
  std::error_code ec;
  os::File file = os::File::open_read(path, ec);
  if (ec) return Error::from_io(ec.value());
  os::FileInfo info = file.info(ec);
  if (ec) return Error::from_io(ec.value());
  const std::uint64_t size = info.size;
  VORN_ASSIGN(std::uint64_t start, tail_start(file, size, lines));
  std::string bytes(size - start, '\0');
  VORN_TRY(read_exact(file, start, bytes.data(), bytes.size()));

  const std::string text = utf8_lossy(bytes);
  return fmt::format("{}", fmt::join(split_lines(text), "\n"));
}

}  // namespace vorn
