#include "store_helpers.hpp"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "support/fork.hpp"

namespace vorn::test {

std::optional<int> run_in_processes(int processes, const std::function<int(int)>& work) {
  const std::vector<std::string> counts =
      run_children_together(processes, [&](int p) { return std::to_string(work(p)); });
  int failures = 0;
  for (const std::string& count : counts) {
    int n = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    // Anything but a number is what fork.hpp reports for a child that died or threw.
    if (ec != std::errc() || end != count.data() + count.size()) return std::nullopt;
    failures += n;
  }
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
