/*
 * Prepares files and folders that belong to a login user and inspects what remote scripts leave
 * behind. The test process works on the local file system directly, then changes owners so that
 * the remote side sees its own files. The lookups report failure through their return values,
 * while fixtures that cannot be set up throw.
 */
#include "env/files_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "core/random_id.hpp"

namespace vorn::test {

std::string home_of(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  return pw != nullptr ? pw->pw_dir : "";
}

ToolsWithoutHash::ToolsWithoutHash(std::set<std::string> hidden) {
  namespace fs = std::filesystem;
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  for (const auto& e : fs::directory_iterator("/usr/bin")) {
    const std::string name = e.path().filename().string();
    if (hidden.contains(name)) continue;
    fs::create_symlink(e.path(), bin / name);
  }
  // Logins under other accounts need search permission on the parent folder as well as on bin, so
  // both get mode 0755.
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir_.path(), open);
  fs::permissions(bin, open);
  path_ = bin.string();
}

SshdOptions ToolsWithoutHash::sshd_options() const {
  SshdOptions o;
  o.extra_config = {"SetEnv PATH=" + path_};
  return o;
}

UserDir::UserDir(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) throw std::runtime_error("no user " + user);
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  path_ = "/tmp/vorn-files-" + random_id(10);
  std::filesystem::create_directory(path_);
  if (::chown(path_.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown " + path_);
}

UserDir::~UserDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void UserDir::put(const std::string& name, const std::string& content, mode_t mode) const {
  const std::string p = *this / name;
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // The inner scope has closed and flushed the file by now. The mode is set after the owner
  // because chown can clear the setuid and setgid bits.
  if (::chown(p.c_str(), uid_, gid_) != 0 || ::chmod(p.c_str(), mode) != 0) {
    throw std::runtime_error("fixture " + p);
  }
}

void UserDir::give(const std::string& path) const {
  (void)::lchown(path.c_str(), uid_, gid_);
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a folder stops here; walking it would hand
  // over the contents of its target.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec)) {
    (void)::lchown(e.path().c_str(), uid_, gid_);
  }
}

int mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

uid_t owner_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

std::vector<std::string> names_with(const std::string& dir, const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list, just like one without
  // matches.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace vorn::test
