#include "core/private_file.hpp"

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/file_error.hpp"
#include "os/current_process.hpp"
#include "os/file.hpp"
#include "os/user.hpp"

namespace vorn {
namespace {

// Each write takes its own temporary name, so two writes of one target (or of two
// targets that differ only in their extension) in one process never share a file.
std::atomic<std::uint64_t> g_temp_seq{0};

// A name left behind by a crashed process whose pid we now have is skipped, a few times.
constexpr int kTempAttempts = 16;

Error io_error(std::string_view what, std::string_view path, const std::error_code& ec) {
  return file_error(what, path, ec.value());
}

// Writes bytes to a fresh temporary file beside target and returns its path; the file
// is fsynced and closed, or removed again on failure.
Result<std::string> write_temp_file(const std::string& target, std::string_view bytes) {
  const unsigned pid = os::current_pid();
  std::error_code ec;
  std::string temp;
  os::File file;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    temp = temp_path_for(target, pid, ++g_temp_seq);
    file = os::File::create_new(temp, ec);
    if (ec.value() != EEXIST) break;
  }
  if (ec) return io_error("write", temp, ec);

  file.write_all(bytes, ec);
  if (!ec) file.sync(ec);
  if (!ec) file.close(ec);
  if (ec) {
    std::error_code ignored;
    os::remove_file(temp, ignored);
    return io_error("write", temp, ec);
  }
  return temp;
}

// After mkdir found the name taken (perhaps by a concurrent process): it must be a folder.
Result<void> check_existing_dir(const std::string& path) {
  std::error_code ec;
  os::FileInfo info = os::stat_path(path, ec);
  if (ec) return io_error("create", path, ec);
  if (info.kind != os::FileInfo::Kind::kDirectory) {
    const std::error_code kind = os::not_a_folder_at(path);
    return io_error("create", path, kind ? kind : std::error_code(EEXIST, std::system_category()));
  }
  return ok_result();
}

}  // namespace

std::string temp_path_for(std::string_view target, unsigned pid, std::uint64_t seq) {
  std::size_t name_start = target.rfind('/');
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
  const std::size_t dot = target.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > name_start;
  return fmt::format("{}.tmp{}-{}", has_extension ? target.substr(0, dot) : target, pid, seq);
}

Result<void> write_private_file(const std::string& path, std::string_view bytes) {
  VORN_ASSIGN(std::string temp, write_temp_file(path, bytes));
  std::error_code ec;
  os::rename_path(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    os::remove_file(temp, ignored);
    return io_error("rename", path, ec);
  }
  return ok_result();
}

Result<void> write_private_file_synced(const std::string& path, std::string_view bytes) {
  VORN_TRY(write_private_file(path, bytes));
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  std::error_code ec;
  os::sync_folder(folder, ec);
  if (ec) return io_error("sync", folder, ec);
  return ok_result();
}

Result<bool> publish_private_file(const std::string& path, std::string_view bytes) {
  VORN_ASSIGN(std::string temp, write_temp_file(path, bytes));
  // link() places the complete file under the name, or fails when the name is taken.
  std::error_code ec;
  bool placed = os::link_new_name(temp, path, ec);
  std::error_code ignored;
  os::remove_file(temp, ignored);
  if (ec) return io_error("create", path, ec);
  return placed;
}

Result<void> create_private_dir(const std::string& path) {
  std::error_code ec;
  if (os::make_private_dir(path, ec)) return ok_result();
  if (ec.value() == ENOENT) {
    std::size_t slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    if (slash != std::string::npos && slash > 0) {
      VORN_TRY(create_private_dir(path.substr(0, slash)));
      os::make_private_dir(path, ec);
    }
  }
  if (ec) return io_error("create", path, ec);
  return check_existing_dir(path);
}

Result<void> create_private_subdir(const std::string& path) {
  std::error_code ec;
  if (os::make_private_dir(path, ec)) return ok_result();
  if (ec) return io_error("create", path, ec);
  return check_existing_dir(path);
}

Result<void> protect_private_dir(const std::string& path) {
  std::error_code ec;
  os::File dir = os::File::open_dir(path, ec);
  if (ec.value() == ENOTDIR || ec.value() == ELOOP || os::is_file_kind_error(ec.value())) {
    return make_error(ErrorCode::kIo, "{} is not a folder", path);
  }
  if (ec) return io_error("protect", path, ec);
  os::FileInfo info = dir.info(ec);
  if (ec) return io_error("protect", path, ec);
  const unsigned uid = os::current_uid();
  if (info.uid != uid) {
    return make_error(ErrorCode::kIo, "{} is owned by uid {}, not by the current user (uid {})",
                      path, info.uid, uid);
  }
  if ((info.mode & 0777) != 0700) {
    dir.set_mode(0700, ec);
    if (ec) return io_error("protect", path, ec);
  }
  return ok_result();
}

}  // namespace vorn
