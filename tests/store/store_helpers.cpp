#include "store_helpers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace vorn::test {

std::optional<int> run_in_processes(int processes, const std::function<int(int)>& work) {
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) _exit(work(p));
    children.push_back(pid);
  }
  int failures = 0;
  bool all_exited = true;
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      all_exited = false;
      continue;
    }
    failures += WEXITSTATUS(status);
  }
  if (!all_exited) return std::nullopt;
  return failures;
}

std::optional<SshOptions> ssh_dash_g(const std::string& config, const std::string& name,
                                     const std::string& home) {
  const std::string env = home.empty() ? "" : fmt::format("HOME='{}' ", home);
  const std::string cmd = fmt::format("{}ssh -G -F '{}' '{}' 2>/dev/null", env, config, name);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  SshOptions out;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    const auto sp = l.find(' ');
    if (sp != std::string::npos) out[l.substr(0, sp)].push_back(l.substr(sp + 1));
  }
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

}  // namespace vorn::test
