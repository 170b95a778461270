#pragma once
// The private keys the authentication sequence offers, and the texts it shows
// about keys that did not get the user in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home.hpp"
#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "engine/auth/auth_progress.hpp"
#include "engine/keys/ssh_key.hpp"

namespace vorn {

class SecretStore;

/// One private key ready to be offered.
struct LoadedIdentity {
  /// "configured" (the managed key, the host's own key file), an identity
  /// file's path as the host names it, or "~/.ssh/<name>" for a default one.
  std::string label;
  SshKey key;
  std::optional<SshKey> certificate;
};

/// The default identity files, in trying order.
inline constexpr std::string_view kDefaultIdentityNames[] = {"id_ed25519", "id_ecdsa", "id_rsa"};

/// The managed key, the host's own key file, then its identity files, in
/// trying order (key files decrypted with the host's stored passphrase).
/// Errors: the key store's and the secret store's; AUTH "cannot load key {}:
/// {}" when the host's own key file fails and it has no identity files.
Result<std::vector<LoadedIdentity>> load_configured_identities(const DataHome& home,
                                                               const SecretStore& secrets,
                                                               const Host& host);

/// One default identity file of `ssh_dir`, loaded without a passphrase:
/// none when absent, and none with a note in `progress` when it cannot be used.
std::optional<LoadedIdentity> default_identity(const std::filesystem::path& ssh_dir,
                                               std::string_view name, AuthProgress& progress);

/// At most 8 private keys of this machine that no tried label names:
/// "~/.ssh/<name>" entries (sorted), then "key:<name>" entries of the keys
/// folder (sorted). Never fails.
std::vector<std::string> list_untried_local_keys(const std::optional<std::string>& user_home,
                                                 const DataHome& home,
                                                 const std::vector<std::string>& tried);

}  // namespace vorn
