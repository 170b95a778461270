#pragma once
// The authentication sequence of a new connection: configured keys, the SSH
// agent, the default identity files, the stored password, keyboard-interactive.
// For engine/ssh only (the connection calls it through `authenticate`).

#include <string>

#include <asio/awaitable.hpp>

#include "core/home.hpp"
#include "core/ipc/config_record.hpp"
#include "core/ipc/host_record.hpp"
#include "core/result.hpp"

namespace vorn {

class SecretStore;
struct AuthSession;

/// What the sequence reads of the local context; the referenced objects
/// outlive the call.
struct AuthEnvironment {
  const DataHome& home;
  const Config& config;
  const SecretStore& secrets;
};

/// The label of the method that logged the user in, or the sequence's Error:
/// AUTH with what was tried, what the server allows and the next step; the
/// errors of key and secret loading; CONNECT or TIMEOUT when the connection
/// failed during a request.
asio::awaitable<Result<std::string>> authenticate_host(const AuthEnvironment& env, const Host& host,
                                                       AuthSession& session);

}  // namespace vorn
