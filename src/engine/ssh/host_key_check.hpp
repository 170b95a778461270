#pragma once
// The host-key check every connection makes when the server has presented its
// key, under the tofu or strict policy, and what it leaves to report.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/ssh/known_hosts.hpp"

namespace vorn {

/// What a host-key check found worth reporting; none when the key was known.
struct HostKeyOutcome {
  enum class Kind { kNewKey, kChanged, kUnknownStrict, kRevoked };
  Kind kind = Kind::kNewKey;
  std::string fingerprint;
  bool saved = false;  // kNewKey: the key was appended to known_hosts
  std::string file;    // kChanged, kRevoked
  std::uint64_t line = 0;

  bool operator==(const HostKeyOutcome&) const = default;
};

/// A value behind a mutex, shared between a connection and its checks; held
/// for one copy in or out, never across a wait.
template <class T>
class SharedSlot {
 public:
  void set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  void set_empty() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

/// The host-key part of a connection's callback object.
struct HostKeyVerifier {
  std::string host;  // the known_hosts name: host_key_alias, else host
  std::uint16_t port = 22;
  KnownHosts known_hosts;
  bool strict = false;
  bool probe_only = false;  // only capture the key and refuse
  std::shared_ptr<SharedSlot<PublicKey>> presented_key = std::make_shared<SharedSlot<PublicKey>>();
  std::shared_ptr<SharedSlot<HostKeyOutcome>> outcome =
      std::make_shared<SharedSlot<HostKeyOutcome>>();

  /// Decides on a presented key: true to go on. A key new under tofu is
  /// appended to the home's known_hosts (failure to write is only noted).
  bool verify_server_key(const PublicKey& key);
};

/// Whether the effective policy is strict: the host's own when set, else the
/// settings' (exact comparison with "strict").
bool strict_policy(const std::optional<std::string>& host_policy, const std::string& config_policy);

}  // namespace vorn
