#pragma once
// Named secrets of one data home, in the desktop keyring (the freedesktop
// Secret Service, standing in for the Windows credential store) or in the
// encrypted file secrets.enc, with the list of names secrets.index.json kept
// beside either backend. Every call blocks (files, locks, D-Bus with a time
// limit): run it off the event loop.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/home.hpp"
#include "core/result.hpp"

namespace vorn {

enum class SecretBackend { kKeyring, kFile };

/// "keyring" or "file".
std::string_view secret_backend_name(SecretBackend backend);

/// VORN_MASTER_KEY as this process saw it. Every copy wipes its pass phrase
/// when destroyed, so a store that is closed leaves none behind.
struct MasterPassphrase {
  bool set = false;         // the variable was present (any value)
  bool valid_utf8 = false;  // and its value is text
  std::string value;        // the pass phrase when valid_utf8

  MasterPassphrase() = default;
  MasterPassphrase(bool is_set, bool is_text, std::string text)
      : set(is_set), valid_utf8(is_text), value(std::move(text)) {}
  MasterPassphrase(const MasterPassphrase&) = default;
  MasterPassphrase& operator=(const MasterPassphrase&) = default;
  MasterPassphrase(MasterPassphrase&& other) noexcept;
  MasterPassphrase& operator=(MasterPassphrase&& other) noexcept;
  ~MasterPassphrase();
};

/// Reads VORN_MASTER_KEY once per process and removes it from the environment,
/// so that no child process inherits it: its text is overwritten in place
/// first, which also clears it from what the system shows of the process's
/// environment (/proc/self/environ). Call it first thing in main, before any
/// thread starts; later calls return the same value.
const MasterPassphrase& take_master_passphrase();

/// The 32-byte key of secrets.enc; wiped when destroyed.
struct MasterKey {
  std::array<unsigned char, 32> bytes{};
  MasterKey() = default;
  MasterKey(const MasterKey&) = default;
  MasterKey& operator=(const MasterKey&) = default;
  ~MasterKey();
};

/// The secrets a saved host may have.
enum class HostSecretKind { kPassword, kSudo, kPassphrase };

/// "host/{alias}/{kind}", kind being "password", "sudo" or "passphrase": the name
/// every reader and writer of a host's secret uses.
std::string host_secret_name(std::string_view alias, HostSecretKind kind);

/// All secrets of the file backend, by name.
using SecretMap = std::map<std::string, std::string>;

class SecretStore {
 public:
  /// Chooses the backend from VORN_SECRET_BACKEND ("keyring", "file"; unset:
  /// the keyring when a Secret Service answers, else the file) and derives the
  /// service name "vorn-{instance id}". USAGE "unknown VORN_SECRET_BACKEND '{}'
  /// (use keyring|file)" for any other value.
  static Result<SecretStore> open(const DataHome& home);
  /// The same with the backend variable's value and the pass phrase given.
  static Result<SecretStore> open(const DataHome& home, std::optional<std::string> backend_env,
                                  MasterPassphrase passphrase);

  SecretBackend backend() const { return backend_; }
  const std::string& service() const { return service_; }

  Result<std::optional<std::string>> get(std::string_view name) const;
  Result<void> set(std::string_view name, std::string_view value) const;
  /// Removes the value and the name from the index; true when a value was stored.
  Result<bool> remove(std::string_view name) const;
  /// The names in secrets.index.json, in file order.
  Result<std::vector<std::string>> names() const;
  /// Removes a host's password, pass phrase and sudo password one by one, going on
  /// past failures: the names that could not be removed, each with the error's text.
  std::vector<std::pair<std::string, std::string>> delete_host_secrets(std::string_view alias) const;

  /// The file backend's whole map: read (absent file: empty) and replace.
  Result<SecretMap> file_read() const;
  Result<void> file_write(const SecretMap& secrets) const;
  /// The key in master.key, created when the file does not exist.
  Result<MasterKey> load_master_key() const;
  /// The key derived from the pass phrase with `salt` (Argon2id), or
  /// load_master_key when no usable pass phrase is set.
  Result<MasterKey> master_key_from_passphrase(const std::array<unsigned char, 16>& salt) const;

 private:
  SecretStore(DataHome home, std::string service, SecretBackend backend, MasterPassphrase pass)
      : home_(std::move(home)),
        service_(std::move(service)),
        backend_(backend),
        passphrase_(std::move(pass)) {}

  Result<void> update_index(std::string_view name, bool present) const;

  DataHome home_;
  std::string service_;
  SecretBackend backend_;
  MasterPassphrase passphrase_;
};

}  // namespace vorn
