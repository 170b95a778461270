#include "store/user_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/utf8.hpp"

namespace vorn {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> home_folder() {
  if (auto home = env_text("HOME"); home && !home->empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

Result<std::string> user_home_dir() {
  if (auto home = home_folder()) return *home;
  return Error::io("cannot determine the user's home directory");
}

std::string default_local_user() {
  if (auto u = env_text("USER")) return *u;
  if (auto u = env_text("USERNAME")) return *u;
  return "root";
}

}  // namespace vorn
