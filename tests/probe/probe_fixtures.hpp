#pragma once
// The recorded outputs under tests/probe/fixtures and a way to run the scripts
// under dash with stub commands first on PATH.

#include <filesystem>
#include <map>
#include <string>

namespace vorn::test {

/// The text of tests/probe/fixtures/<name>.
std::string probe_fixture(const std::string& name);

/// What a shell run gave.
struct ShellRun {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs `script` with `shell` (argv: shell -c script), PATH = `stub_dir` first,
/// then the system's; `stub_dir` may be empty.
ShellRun run_shell(const std::string& shell, const std::string& script,
                   const std::filesystem::path& stub_dir);

/// Writes an executable stub `name` into `dir` that runs `body` under /bin/sh.
void write_stub(const std::filesystem::path& dir, const std::string& name, const std::string& body);

}  // namespace vorn::test
