/*
 * Fetches the key a host presents now, compares it with the recorded ones and, once the caller
 * hands back the matching fingerprint, records it. It works in two calls: the first, without a
 * fingerprint, just reports; the second repeats the whole fetch and check before it writes.
 * Nothing is carried over between them, so a key that changed in the meantime is refused.
 */
#include "engine/hosts/host_trust.hpp"

#include <fmt/format.h>

#include "core/async/blocking_impl.hpp"
#include "core/unicode.hpp"
#include "engine/ssh/host_key_fetch.hpp"
#include "engine/ssh/known_hosts.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

// host_trust shows this text and also tests its beginning for "revoked", so rewording that case
// would let a revoked key be recorded. A kind outside the switch reads as unknown.
std::string status_text(const HostKeyCheck& check) {
  switch (check.kind) {
    case HostKeyCheck::Kind::kKnown:
      return "known";
    case HostKeyCheck::Kind::kUnknown:
      return "unknown";
    case HostKeyCheck::Kind::kChanged:
      return fmt::format("changed (recorded key differs: {}:{})", check.path, check.line);
    case HostKeyCheck::Kind::kRevoked:
      return fmt::format("revoked ({}:{})", check.path, check.line);
  }
  return "unknown";
}

}  // namespace

asio::awaitable<Result<json::Value>> host_trust(LocalContext& context, Pool& pool,
                                                std::string host_arg,
                                                std::optional<std::string> fingerprint) {
  const DataHome home = context.home;
  auto resolve = [&home, &host_arg]() { return HostStore(home).resolve(host_arg); };
  VORN_CO_ASSIGN(const Host host, co_await run_blocking(resolve));

  // Stays empty for a host without a jump; declared out here so that the jump connection is still
  // held while the key is fetched through it.
  PooledConn jump;
  if (host.jump) {
    VORN_CO_ASSIGN(jump, co_await pool.connect_via_jump(host));
  }
  VORN_CO_ASSIGN(const PublicKey key, co_await fetch_host_key(jump, context, host));

  // known_hosts names the host by its host_key_alias when it has one.
  const std::string name = host.host_key_alias.value_or(host.host);
  const KnownHosts known(home.known_hosts_path(), host.known_hosts_files,
                         context.config.use_system_known_hosts);
  const std::string presented = format_fingerprint(key);
  // Reads known_hosts files: blocking work, kept off the workers.
  auto check = [&known, &name, &host, &key] { return known.check_host_key(name, host.port, key); };
  const std::string status = status_text(co_await run_blocking(check));

  json::Object answer;
  answer.insert("host", json::Value(host_arg));
  answer.insert("presented_fingerprint", json::Value(presented));
  answer.insert("algorithm", json::Value(key.type));
  answer.insert("status", json::Value(status));
  if (!fingerprint) {
    answer.insert("trusted", json::Value(false));
    co_return json::Value(std::move(answer));
  }

  const std::string confirmed(trim_white_space(*fingerprint));
  if (confirmed != presented) {
    co_return Error(
        ErrorCode::kHostKeyMismatch,
        fmt::format("{} now presents {}, not the confirmed {}", host_arg, presented, confirmed),
        "nothing was changed; verify the fingerprint again");
  }
  // A confirmed fingerprint does not outrank a revocation, so this check stands before the first
  // write.
  if (status.starts_with("revoked")) {
    co_return make_error(ErrorCode::kHostKeyMismatch, "{}: key {} is revoked ({})", host_arg,
                         presented, status);
  }

  // Removal comes before the append, since it goes by name and port and would otherwise take the
  // new entry away again. Its count becomes removed_old_entries in the answer.
  auto record = [&known, &name, &host, &key]() -> Result<std::uint64_t> {
    VORN_ASSIGN(const std::uint64_t removed, known.remove_host(name, host.port));
    VORN_TRY(known.append(name, host.port, key));
    return removed;
  };
  VORN_CO_ASSIGN(auto recorded, co_await run_blocking(record));
  // The next connect must be checked against the new entry.
  co_await pool.disconnect(host_arg);

  answer.insert("trusted", json::Value(true));
  answer.insert("removed_old_entries", json::Value(recorded));
  answer.insert("trusted_fingerprint", json::Value(presented));
  co_return json::Value(std::move(answer));
}

}  // namespace vorn
