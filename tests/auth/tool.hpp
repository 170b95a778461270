#pragma once
// Helpers for running the reference tools (ssh-keygen, puttygen, openssl,
// ssh-add) in a test's folder.

#include <filesystem>
#include <string>

#include "harness/process_run.hpp"

namespace vorn::test {

/// Quotes a word for /bin/sh.
std::string sh_quote(const std::string& word);

/// Runs a shell command in the folder.
ProgramRun run_in(const std::filesystem::path& dir, const std::string& command);

/// Writes a file readable by its owner only (ssh-keygen refuses others).
void write_owner_only(const std::filesystem::path& path, const std::string& text);

}  // namespace vorn::test
