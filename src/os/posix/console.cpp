#include "os/console.hpp"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::os {

bool stream_is_terminal(StdStream s) { return ::isatty(static_cast<int>(s)) == 1; }

std::string locale_codeset() {
  // A locale object of our own: setlocale would change the whole process and
  // is not safe while other threads format numbers.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return "ANSI_X3.4-1968";
  const char* cs = ::nl_langinfo_l(CODESET, loc);
  std::string out = cs != nullptr ? cs : "";
  ::freelocale(loc);
  return out;
}

int write_all(StdStream s, std::string_view bytes) {
  const int fd = static_cast<int>(s);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vorn::os
