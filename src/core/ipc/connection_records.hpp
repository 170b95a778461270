#pragma once
// The outcome of a host test, a managed key and a row of the connection pool.

#include <cstdint>
#include <optional>
#include <string>

#include "core/ipc/host_record.hpp"

namespace vorn {

struct HostTestResult {
  std::string host{};  // the alias tested
  bool ok = false;
  std::string auth{};  // authentication method used
  std::uint64_t connect_ms = 0;
  Facts facts{};  // empty when nothing was learnt
  std::optional<std::string> host_key{};
  std::optional<std::string> banner{};

  bool operator==(const HostTestResult&) const = default;
};

/// One key of the key store.
struct KeyInfo {
  std::string name{};
  std::string algorithm{};
  std::string fingerprint{};  // SHA-256
  std::string public_key{};   // the public key line
  std::string path{};         // the private key file

  bool operator==(const KeyInfo&) const = default;
};

/// One row of the connection pool's listing.
struct ConnInfo {
  std::string alias{};
  std::string auth{};
  std::uint64_t age_secs = 0;
  std::uint64_t idle_secs = 0;
  std::uint64_t conns = 1;  // connections the row stands for

  bool operator==(const ConnInfo&) const = default;
};

}  // namespace vorn
