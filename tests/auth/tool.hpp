#pragma once
// Runs the reference tools (ssh-keygen, puttygen, openssl, ssh-add) for the
// key tests.

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::test {

struct ToolRun {
  int status = -1;     // exit status, -1 when the tool could not run
  std::string output;  // standard output and standard error together
};

/// Runs argv[0] with the arguments, no shell, standard input from /dev/null.
ToolRun run_tool(const std::vector<std::string>& argv);

/// Quotes a word for /bin/sh.
std::string sh_quote(const std::string& word);

/// Runs a shell command in the folder.
ToolRun run_in(const std::filesystem::path& dir, const std::string& command);

/// Writes a file readable by its owner only (ssh-keygen refuses others).
void write_owner_only(const std::filesystem::path& path, const std::string& text);

}  // namespace vorn::test
