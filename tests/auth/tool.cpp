#include "auth/tool.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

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

ToolRun run_tool(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += sh_quote(a) + " ";
  cmd += "</dev/null 2>&1";
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

ToolRun run_in(const std::filesystem::path& dir, const std::string& command) {
  return run_tool({"sh", "-c", "cd " + sh_quote(dir.string()) + " && " + command});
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
