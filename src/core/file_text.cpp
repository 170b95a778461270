#include "core/file_text.hpp"

#include <cerrno>

#include "core/file_error.hpp"
#include "core/utf8.hpp"
#include "os/file.hpp"

namespace vorn {

Result<std::optional<std::string>> read_file_if_exists(const std::string& path) {
  std::error_code ec;
  os::File file = os::File::open_read(path, ec);
  if (ec.value() == ENOENT) return std::optional<std::string>();
  if (ec) return file_error("read", path, ec.value());
  std::string bytes = file.read_all(ec);
  if (ec) return file_error("read", path, ec.value());
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_input_file_if_exists(const std::string& path) {
  auto bytes = read_file_if_exists(path);
  if (!bytes.ok()) {
    std::error_code ec;
    const os::FileInfo info = os::stat_path(path, ec);
    if (!ec && info.kind != os::FileInfo::Kind::kRegular) {
      return std::move(bytes).error().with_hint(
          "give a regular file: vorn reads no FIFO, device or folder as input");
    }
  }
  return bytes;
}

Result<std::optional<std::string>> read_text_if_exists(const std::string& path) {
  VORN_ASSIGN(auto bytes, read_file_if_exists(path));
  if (bytes && !is_valid_utf8(*bytes)) return Error::io("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace vorn
