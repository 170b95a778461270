#pragma once
// The `file` and `session` commands: the request each subcommand sends, built
// from its arguments and local inputs, and the handlers that send and print.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "cli/command.hpp"
#include "core/ipc/request.hpp"
#include "core/result.hpp"

namespace vorn {

struct ClientContext;

/// The request of a `file` subcommand; local inputs (--from-file, --stdin,
/// --old-file, --new-file) are read here, before anything is sent.
Result<Request> file_request(const cli::FileCommand& cmd);

asio::awaitable<Result<std::int64_t>> run_file_command(ClientContext& ctx, bool json, cli::FileCommand cmd);

/// The WaitSpec of --until, --gone and --stable.
Result<WaitSpec> wait_spec_from_args(const cli::WaitArgs& args, bool run_end_default);

/// The request of a session subcommand that talks to a session (all but list
/// and log); durations, responders and wait conditions are checked here.
Result<Request> session_request(const std::optional<std::string>& agent, const cli::SessionCommand& cmd);

asio::awaitable<Result<std::int64_t>> run_session_command(ClientContext& ctx, bool json,
                                                          std::optional<std::string> agent,
                                                          cli::SessionCommand cmd);

}  // namespace vorn
