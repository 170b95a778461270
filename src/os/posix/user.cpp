#include "os/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vorn::os {
namespace {

// One text field of current_uid()'s entry in the password database (getpwuid_r);
// none when the database has no entry or the field is null.
std::optional<std::string> own_entry_field(char* passwd::*field) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->*field == nullptr) return std::nullopt;
    return std::string(found->*field);
  }
}

}  // namespace

unsigned current_uid() { return ::getuid(); }

std::optional<std::string> current_user_name() { return own_entry_field(&passwd::pw_name); }

std::optional<std::string> current_user_home() {
  std::optional<std::string> dir = own_entry_field(&passwd::pw_dir);
  if (dir && dir->empty()) return std::nullopt;
  return dir;
}

}  // namespace vorn::os
