#pragma once
// Carries out one parsed command line: the home, the event log, the
// remote-argument checks, then the command's arm. Prints results; returns the
// exit code or the error that the program entry prints.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "cli/command.hpp"
#include "core/result.hpp"

namespace vorn {

asio::awaitable<Result<std::int64_t>> run_cli(cli::Cli cli);

}  // namespace vorn
