#include "core/file_error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "os/file.hpp"

namespace vorn {
namespace {

std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// The first folder on the way to `path` that stands there as something else (a plain
// file, a FIFO); "" when none can be told.
std::string first_part_not_a_folder(std::string_view path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const std::string part(path.substr(0, slash));
    if (os::not_a_folder_at(part)) return part;
  }
  return {};
}

}  // namespace

std::optional<std::string> file_error_hint(int errno_value, std::string_view path) {
  if (os::is_file_kind_error(errno_value)) {
    return os::file_kind_wants_folder(errno_value)
               ? fmt::format("move {} away, and vorn makes the folder again", path)
               : fmt::format(
                     "move {} away: vorn keeps only regular files of its own there, and "
                     "makes the file again when it needs it",
                     path);
  }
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
      if (const std::string part = first_part_not_a_folder(path); !part.empty()) {
        return fmt::format("{} is {}: move it away", part,
                           os_error_text(os::not_a_folder_at(part).value()));
      }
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
