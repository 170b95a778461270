#pragma once
// Which algorithms a connection offers, in which order, and the fixed client
// settings that go with them. Pure functions of their arguments and of the SSH
// library's algorithm tables.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/config_record.hpp"
#include "core/ipc/host_record.hpp"
#include "core/result.hpp"

namespace vorn {

/// The ordered preference lists of one connection, most preferred first.
struct AlgorithmPreferences {
  /// Key exchange methods, always ending with the four marker names
  /// "ext-info-c", "ext-info-s", "kex-strict-c-v00@openssh.com", "kex-strict-s-v00@openssh.com".
  std::vector<std::string> kex_algorithms;
  std::vector<std::string> host_key_algorithms;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
  std::vector<std::string> compression;

  bool operator==(const AlgorithmPreferences&) const = default;
};

/// The client configuration of one connection; immutable once built.
struct SshClientConfig {
  AlgorithmPreferences preferences;
  std::uint64_t rekey_bytes_sent = 1ull << 30;
  std::uint64_t rekey_bytes_received = 1ull << 30;
  std::chrono::seconds rekey_time{3600};
  std::uint32_t window_size = 2097152;
  std::uint32_t max_packet_size = 32768;
  std::size_t channel_buffer = 100;
  std::optional<std::chrono::seconds> inactivity_timeout;  // none
  std::optional<std::chrono::seconds> keepalive_interval;  // none when keepalive_secs is 0
  int keepalive_max = 3;  // unanswered keepalives before the connection is given up
  int gex_min_bits = 3072;
  int gex_preferred_bits = 8192;
  int gex_max_bits = 8192;
  bool tcp_nodelay = true;
};

/// The SSH library's own identification line ("SSH-2.0-libssh_0.12.2").
std::string ssh_identification();

/// The default lists: fixed per kind, legacy additions when `legacy`, host-key
/// names of the recorded key types first, compression preferred when `compression`.
/// `recorded` holds known_hosts type names ("ssh-rsa" stands for every RSA name).
AlgorithmPreferences default_algorithm_lists(const std::vector<std::string>& recorded, bool legacy,
                                             bool compression);

/// The host's policy: its `algorithms` expressions applied to the defaults and
/// checked against what the SSH library implements. USAGE errors, no hints.
Result<AlgorithmPreferences> build_client_config(const Host& host,
                                                 const std::vector<std::string>& recorded,
                                                 bool compression);

/// Wraps the preferences into the client configuration with the keepalive of `config`.
std::shared_ptr<const SshClientConfig> base_client_config(const Config& config,
                                                          AlgorithmPreferences preferences);

}  // namespace vorn
