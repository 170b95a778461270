#include "support/test_users.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vorn::test {

std::string test_user_password(const std::string& name) {
  std::ifstream in("/etc/vorn-test/" + name);
  std::string pw;
  std::getline(in, pw);
  return pw;
}

bool write_startup_file(const StartupUser& u) {
  const passwd* pw = ::getpwnam(u.user);
  if (pw == nullptr) return false;
  const std::filesystem::path path = std::filesystem::path(pw->pw_dir) / u.file;
  // Written whole under another name and renamed, so that a shell starting meanwhile
  // (another test of the same user) reads the old file or the new one.
  const std::filesystem::path tmp = path.string() + ".vorn-tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "# Written by vorn's tests: counts its runs, and leaves a function, a variable and\n"
           "# a PATH entry for the command that runs after it.\n"
           "[ -z \"$VORN_STARTUP_LOG\" ] || echo "
        << u.file
        << " >> \"$VORN_STARTUP_LOG\"\n"
           "[ -z \"$VORN_STARTUP_SLEEP\" ] || sleep \"$VORN_STARTUP_SLEEP\"\n"
           "startup_fn() { echo startup-function; }\n"
           "STARTUP_VAR=startup-variable\n"
           "PATH=$PATH:/startup-path\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  if (::chown(tmp.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace vorn::test
