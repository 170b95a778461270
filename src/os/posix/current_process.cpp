#include "os/current_process.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vorn::os {

unsigned current_pid() { return static_cast<unsigned>(::getpid()); }

std::string executable_path(std::error_code& ec) {
  ec.clear();
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      ec = std::error_code(errno, std::system_category());
      return {};
    }
    // readlink does not say whether it cut the path short: a full buffer means retry.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= (1u << 16)) {
      ec = std::error_code(ENAMETOOLONG, std::system_category());
      return {};
    }
    buf.resize(buf.size() * 4);
  }
}

}  // namespace vorn::os
