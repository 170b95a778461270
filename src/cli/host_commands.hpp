#pragma once
// The `host` and `secret` commands: the inventory and the secret store of the
// home, and the engine's host methods (test, trust, disconnect).

#include <cstdint>

#include <asio/awaitable.hpp>

#include "cli/command.hpp"
#include "core/home.hpp"
#include "core/result.hpp"

namespace vorn {

struct ClientContext;

asio::awaitable<Result<std::int64_t>> run_host_command(ClientContext& ctx, bool json,
                                                       cli::HostCommand cmd);

Result<std::int64_t> run_secret_command(const DataHome& home, bool json, const cli::SecretCommand& cmd);

}  // namespace vorn
