#pragma once
// `key_deploy`: a managed key's public line installed in a saved host's
// ~/.ssh/authorized_keys over its current connection, proven by a separate
// login with that key, and only then made the host's key in hosts.toml.

#include <string>

#include <asio/awaitable.hpp>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

struct LocalContext;
class Pool;

/// The remote install script for one public key line: appended only when no
/// line of authorized_keys equals it.
std::string key_install_script(std::string_view public_key_line);

/// The answer object: host, key, fingerprint, verified (true) and hint.
/// Errors: the key store's (before anything is contacted); USAGE "'{}' is not
/// a saved host"; connection, install and verification errors unchanged; AUTH
/// when the verification login used another method than the key; the
/// inventory's lock, read and write errors. The key stays installed when a
/// later step fails.
asio::awaitable<Result<json::Value>> key_deploy(LocalContext& context, Pool& pool,
                                                std::string host_arg, std::string key_name);

}  // namespace vorn
