#include "auth/tool.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vorn::test {

std::string sh_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

ProgramRun run_in(const std::filesystem::path& dir, const std::string& command) {
  return run_program({"sh", "-c", "cd " + sh_quote(dir.string()) + " && " + command});
}

void write_owner_only(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    // The caller's checks on the file show the failure.
  }
  ::close(fd);
}

}  // namespace vorn::test
