#include "store/user_env.hpp"

#include <cstdlib>

#include "core/utf8.hpp"
#include "os/user.hpp"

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
  return os::current_user_home();
}

Result<std::string> user_home_dir() {
  if (auto home = home_folder()) return *home;
  return Error::io("cannot determine the user's home directory");
}

std::string default_local_user() {
  if (auto u = env_text("USER")) return *u;
  if (auto u = env_text("USERNAME")) return *u;
  if (auto u = os::current_user_name(); u && is_valid_utf8(*u)) return *u;
  return "root";
}

}  // namespace vorn
