#pragma once
// The managed keys in the data home's folder `keys`: the private key file
// under the key's name, the public key file beside it with ".pub" appended,
// and the passphrase in the secret store under "key/<name>/passphrase".

#include <string>
#include <string_view>
#include <vector>

#include "core/home.hpp"
#include "core/ipc/connection_records.hpp"
#include "core/result.hpp"
#include "engine/keys/ssh_key.hpp"

namespace vorn {

class SecretStore;

namespace KeyStore {

/// The one rule for a managed key's name, wherever a name enters: the host
/// alias rule, and neither "." nor "..". USAGE "invalid key name '{}': use
/// letters, digits, '-', '_', '.' (max 64 chars), not '.' or '..'".
Result<void> check_key_name(std::string_view name);

/// The private key file's path: the keys folder joined with the name. No
/// file-system access; cannot fail.
std::string key_path(const DataHome& home, std::string_view name);

/// Describes a key from its public key file. Errors: NOT_FOUND "key '{}' not
/// found" (hint "run `vorn key list`") when the file cannot be read as UTF-8
/// text; IO "{public key path}: {parse error}"; USAGE for a name that
/// check_key_name refuses.
Result<KeyInfo> load(const DataHome& home, std::string_view name);

/// Every key whose "<name>.pub" file describes, sorted by name (bytes).
/// Keys that fail to load are left out. Error: IO when the folder or one of
/// its entries cannot be read.
Result<std::vector<KeyInfo>> list(const DataHome& home);

/// The decrypted private key, with the passphrase stored for it. Errors: the
/// secret store's; AUTH "load key '{}': {}" with the key library's text.
Result<SshKey> load_private(const DataHome& home, const SecretStore& secrets,
                            std::string_view name);

/// Deletes the private key file, then the public key file (quietly), then
/// the passphrase secret. Errors: NOT_FOUND "key '{}' not found" when the
/// private key file is not there; IO; the secret store's.
Result<void> remove(const DataHome& home, const SecretStore& secrets, std::string_view name);

/// Makes a key ("ed25519", "ecdsa" or "rsa") under a new name; see the
/// implementation for the order of its steps. Returns load() of the new key.
Result<KeyInfo> generate(const DataHome& home, const SecretStore& secrets, std::string_view name,
                         std::string_view type);

}  // namespace KeyStore

/// "key/<name>/passphrase", the secret holding a managed key's passphrase.
std::string managed_key_secret(std::string_view name);

}  // namespace vorn
