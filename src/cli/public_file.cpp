/*
 * Replaces a file through a temp file beside the target, where each step runs only while ec is
 * clear, so the first failure skips the rename and leaves the old file standing.
 */
#include "cli/public_file.hpp"

#include <fmt/format.h>

#include "os/file.hpp"

namespace vorn {

Result<void> replace_user_file(const std::string& name, std::string_view text, unsigned mode) {
  std::error_code ec;
  std::string target = name;
  const os::FileInfo link = os::lstat_path(name, ec);
  if (!ec && link.kind == os::FileInfo::Kind::kSymlink) {
    target = os::real_path(name, ec);
    if (ec) return Error::io(fmt::format("{}: {}", name, ec.message()));
  }
  ec.clear();
  const std::string temp = target + ".vorn-tmp";
  os::remove_file(temp, ec);
  ec.clear();
  os::File f = os::File::create_new(temp, ec);
  if (!ec) f.write_all(text, ec);
  if (!ec) f.set_mode(mode, ec);
  // Synced before the rename, so that a crash cannot leave the name on unwritten data.
  if (!ec) f.sync(ec);
  if (!ec) f.close(ec);
  if (!ec) os::rename_path(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    os::remove_file(temp, ignored);
    return Error::io(fmt::format("write {}: {}", target, ec.message()));
  }
  return {};
}

}  // namespace vorn
