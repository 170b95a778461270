#pragma once
// `host_trust`: the key a host presents now and how it stands in the
// known_hosts files; with a fingerprint the user confirmed, that key becomes
// the host's only entry in the data home's own known_hosts.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

struct LocalContext;
class Pool;

/// The answer object: host, presented_fingerprint, algorithm, status, trusted,
/// and after a recording removed_old_entries and trusted_fingerprint. The key
/// is fetched without logging in (through the jump host's pooled connection
/// when the host has one), so a host the connect path refuses can be looked
/// at. A fingerprint that differs from the presented one (after trimming), or
/// a revoked key, is HOST_KEY_MISMATCH with nothing written.
asio::awaitable<Result<json::Value>> host_trust(LocalContext& context, Pool& pool,
                                                std::string host_arg,
                                                std::optional<std::string> fingerprint);

}  // namespace vorn
