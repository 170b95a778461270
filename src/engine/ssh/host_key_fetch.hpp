#pragma once
// Fetching a server's host key without logging in (for `host trust`): the
// handshake runs until the key is known, the key is captured and refused.

#include <asio/awaitable.hpp>

#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "engine/ssh/connection.hpp"
#include "engine/ssh/known_hosts.hpp"

namespace vorn {

struct LocalContext;

/// The key the server presents, through `jump` (null: none), the host's
/// ProxyCommand or TCP, under the connect limit. Writes nothing, keeps no
/// connection. CONNECT "{host}:{port} did not present a host key" when the
/// limit passes without a key.
asio::awaitable<Result<PublicKey>> fetch_host_key(PooledConn jump, LocalContext& context,
                                                  const Host& host);

}  // namespace vorn
