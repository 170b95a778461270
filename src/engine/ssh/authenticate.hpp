#pragma once
// The authentication step of a connect: runs on the connection's strand
// right after the host key was accepted, and names the method that logged in.

#include <string>

#include <asio/awaitable.hpp>

#include "core/ipc/host_record.hpp"
#include "core/result.hpp"

namespace vorn {

struct LocalContext;
struct AuthSession;

/// The label of the method that succeeded ("publickey", "publickey(agent)",
/// "password", ...) or the step's own Error.
asio::awaitable<Result<std::string>> authenticate(LocalContext& context, const Host& host,
                                                  AuthSession& session);

}  // namespace vorn
