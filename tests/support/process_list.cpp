#include "support/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string>

namespace vorn::test {
namespace {

// A process's command line, empty when it has ended or cannot be read. Plain reads:
// a stream throws when the process goes between the open and the read.
std::string command_line(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/cmdline";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

int processes_with(std::string_view part) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int count = 0;
  while (const dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    if (command_line(e->d_name).find(part) != std::string::npos) ++count;
  }
  ::closedir(proc);
  return count;
}

std::string command_words(std::initializer_list<std::string_view> words) {
  std::string line;
  for (std::string_view w : words) {
    if (!line.empty()) line += '\0';
    line += w;
  }
  return line;
}

}  // namespace vorn::test
