#include "core/file_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace vorn {
namespace {

std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> file_error_hint(int errno_value, std::string_view path) {
  switch (errno_value) {
    case EACCES:
    case EPERM:
      return fmt::format(
          "give yourself access to {} and the folders above it (chmod u+rw for a file, u+rwx "
          "for a folder), or choose another data directory with --home / VORN_HOME",
          path);
    case ENOSPC:
    case EDQUOT:
      return fmt::format("make room on the disk that holds {}", folder_of(path));
    case EROFS:
      return fmt::format(
          "{} is on a read-only file system: choose a writable data directory with --home / "
          "VORN_HOME",
          path);
    case ELOOP:
      return fmt::format(
          "{} is a symbolic link that leads to no file vorn can use (a loop, or a link where "
          "vorn makes the file itself): put the file itself there",
          path);
    case ENOTDIR:
      return fmt::format("a part of {} that should be a folder is not one", path);
    default:
      return std::nullopt;
  }
}

Error file_error(std::string_view verb, std::string_view path, int errno_value) {
  Error e = make_error(ErrorCode::kIo, "{} {}: {}", verb, path, os_error_text(errno_value));
  e.hint = file_error_hint(errno_value, path);
  return e;
}

}  // namespace vorn
