#pragma once
// Checking out a host's pooled connection by the host argument of a request
// (also with the host's sudo password, for requests that may run through sudo),
// and `host_test`: a fresh connection, one facts probe, the facts stored.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/ipc/connection_records.hpp"
#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "engine/remote/engine_secrets.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {

struct LocalContext;
class Pool;

/// A resolved host and its pooled connection.
struct ConnectedHost {
  Host host;
  PooledConn conn;
};

/// The first step of every handler that works on one host: the argument
/// resolved by the host store (saved alias, target or OpenSSH configuration
/// host), then its pooled connection. Errors of both come back unchanged.
asio::awaitable<Result<ConnectedHost>> connect_host(LocalContext& context, Pool& pool,
                                                    std::string host_arg);

/// A resolved host, its pooled connection and whether (and with which stored
/// password) the request's commands run through sudo there.
struct SudoConnectedHost {
  Host host;
  PooledConn conn;
  SudoPlan plan;
};

/// How a failed connect comes back from connect_host_with_sudo: unchanged, or
/// naming the host argument (prefix_with_host) for requests on several hosts.
enum class ConnectFailure { kAsIs, kNamingHost };

/// connect_host, then sudo_password_if_needed for the resolved host. A failed
/// connect wins and leaves the store unread; a failed lookup comes back unchanged.
asio::awaitable<Result<SudoConnectedHost>> connect_host_with_sudo(
    LocalContext& context, Pool& pool, std::string host_arg, bool sudo,
    ConnectFailure failure = ConnectFailure::kAsIs);

/// The facts the probe's output gives by position (lines split at LF, one CR
/// before it dropped; the locale lines do not count as positions) and by the
/// two locale lines. `last_ok` and `last_addr` stay absent.
Facts parse_probe_facts(std::string_view output);

/// The value of the first line that begins with `prefix` (8 characters),
/// trimmed of Unicode white space; none when no line has it or the value is
/// empty.
std::optional<std::string> facts_line_value(std::string_view output, std::string_view prefix);

/// Drops the host's pooled connections, connects anew (the whole connect path
/// runs), probes the facts (a failed probe leaves only `last_ok` and
/// `last_addr`), stores them in the saved host and answers. Fails only when
/// the connection cannot be made.
asio::awaitable<Result<HostTestResult>> host_test(LocalContext& context, Pool& pool,
                                                  std::string host_arg);

}  // namespace vorn
