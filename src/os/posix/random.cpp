#include "os/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vorn::os {

void random_bytes(unsigned char* buf, std::size_t len, std::error_code& ec) {
  ec.clear();
  std::size_t done = 0;
  while (done < len) {
    // Requests above 256 bytes may return short; loop until filled.
    ssize_t n = ::getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::system_category());
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vorn::os
