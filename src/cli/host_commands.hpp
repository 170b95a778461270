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

/// Deletes a host's password, sudo password and key passphrase one by one; the
/// names that could not be deleted, each with the store's message.
std::vector<std::pair<std::string, std::string>> delete_host_secrets_reporting(
    const class SecretStore& store, std::string_view alias);

}  // namespace vorn
