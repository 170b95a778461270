/*
 * Reads recorded outputs and runs scripts against stub commands for the probe tests. A test first
 * writes its stubs into a folder and then passes that folder to the shell run, which looks there
 * before the system's PATH.
 */
#include "probe/probe_fixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness/process_run.hpp"

namespace vorn::test {

std::string probe_fixture(const std::string& name) {
  // A fixture that cannot be opened gives an empty string.
  std::ifstream in(std::filesystem::path(VORN_PROBE_FIXTURES) / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ShellRun run_shell(const std::string& shell, const std::string& script,
                   const std::filesystem::path& stub_dir) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  if (!stub_dir.empty()) p = stub_dir.string() + ":" + p;
  // LC_ALL=C keeps the tools' messages and number formats the same on every machine.
  auto r = run_program({"env", "PATH=" + p, "LC_ALL=C", shell, "-c", script});
  return ShellRun{r.exit_code, r.out, r.err};
}

void write_stub(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto file = dir / name;
  // The temporary stream closes at the end of this statement, so the stub is complete before it is
  // run.
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

}  // namespace vorn::test
