#pragma once
// Opening one authenticated connection to one host: transport and handshake
// under the connect limit, the host-key check, then authentication under
// twice that limit. Every failure is worded by the diagnosis.

#include <asio/awaitable.hpp>

#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {

struct Config;
struct LocalContext;
struct HostKeyVerifier;
struct SshClientConfig;

/// What one attempt on a host works with.
struct AttemptSettings {
  /// Checks the presented key against the host's known_hosts set (the name is
  /// its host_key_alias, else its host).
  std::shared_ptr<HostKeyVerifier> verifier;
  /// The algorithm lists, host-key types recorded for the host first.
  std::shared_ptr<const SshClientConfig> client_config;
  std::uint64_t limit_secs = 1;  // the connect limit, at least 1
};

/// The longest connect limit (100 years, in seconds): twice it, the authentication's
/// limit, still fits a clock's nanoseconds, where `connect_timeout_secs` may not.
inline constexpr std::uint64_t kLongestConnectSecs = 100ull * 365 * 24 * 3600;

/// The connect limit `connect_timeout_secs` gives: at least 1 s (0 counts as 1), at most
/// kLongestConnectSecs.
std::uint64_t connect_limit_secs(const Config& config);

/// The settings of an attempt on `host`, its key checked as `strict` (or only
/// captured, with `probe_only`). Errors: the host's algorithm settings (USAGE).
Result<AttemptSettings> attempt_settings(const LocalContext& context, const Host& host, bool strict,
                                         bool probe_only);

/// A new connection record for `host`, through `jump` when given (null: none).
/// Nothing is written here but the known_hosts line of a key trusted on first
/// use. Cancelling the caller abandons the attempt and releases its transport.
asio::awaitable<Result<std::shared_ptr<SshConn>>> connect_host(LocalContext& context,
                                                               const Host& host, PooledConn jump);

/// Whole milliseconds from `from` to `to`; 0 when `to` is earlier.
std::uint64_t whole_ms(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to);

}  // namespace vorn
