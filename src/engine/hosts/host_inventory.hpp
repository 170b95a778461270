#pragma once
// The home's saved hosts together with the secrets and keys that belong to them: the
// one place that changes them, for the command line and the MCP server alike, so a
// removed host takes its secrets along, a key in use stays, and an edit runs under
// the inventory's lock whoever asks for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/home.hpp"
#include "core/ipc/connection_records.hpp"
#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "store/host_store.hpp"
#include "store/secret_store.hpp"

namespace vorn {

/// What an edit changes; an absent value leaves the field as it is.
struct HostEditArgs {
  std::string alias;
  std::optional<std::string> hostname;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> key;       // made absolute; clears key_name
  std::optional<std::string> key_name;  // clears key
  bool no_key = false;
  std::optional<std::string> jump;
  bool no_jump = false;
  std::vector<std::string> add_tag;
  std::vector<std::string> rm_tag;
  std::optional<std::string> note;           // blank: cleared
  std::optional<std::string> encoding;       // stored as given, also empty
  std::optional<std::string> proxy_command;  // blank: cleared
  bool legacy_algos = false;
  bool no_legacy_algos = false;
  std::optional<std::string> host_key_policy;         // empty: cleared
  std::optional<std::string> host_key_alias;          // empty: cleared
  std::optional<std::string> compression;             // "yes", "no", else cleared
  std::optional<std::optional<std::string>> expires;  // given: set or cleared
};

/// A secret that could not be deleted: its name and the store's message.
using SecretLeft = std::pair<std::string, std::string>;

/// Hosts chosen for export as ssh_config text.
struct HostsExport {
  std::size_t hosts = 0;
  std::string ssh_config;
};

class HostInventory {
 public:
  /// Opens the home's secret store too, so a broken store shows before anything
  /// changes, also for callers that go on to touch no secret.
  static Result<HostInventory> open(const DataHome& home);

  /// The saved hosts of a hosts file, read without the secret store.
  static Result<std::vector<Host>> saved_hosts(const std::string& hosts_path);

  const HostStore& hosts() const { return hosts_; }
  SecretBackend secret_backend() const { return secrets_.backend(); }

  /// The stored secret names, sorted, each once; none when the index cannot be read.
  std::vector<std::string> secret_names() const;

  /// The jump text of a host being added or edited: no part names the host itself,
  /// every part resolves, and the chain has no cycle.
  Result<void> check_jump_chain(const std::string& alias, const std::string& jump) const;

  /// Saves a new host, then its password when one is given.
  Result<void> add(const Host& host, std::optional<std::string_view> password) const;

  /// The edit applied to the saved host; gives the host as saved.
  Result<Host> edit(const HostEditArgs& args) const;

  /// Removes the host and, unless kept, its secrets one by one: the secrets that
  /// could not be deleted.
  Result<std::vector<SecretLeft>> remove(std::string_view alias, bool keep_secrets) const;

  Result<void> set_host_secret(std::string_view alias, HostSecretKind kind,
                               std::string_view value) const;
  /// Whether a value was stored.
  Result<bool> clear_host_secret(std::string_view alias, HostSecretKind kind) const;

  /// The selected saved hosts (all without a selector) with the saved jump hosts
  /// they name, as ssh_config text with managed key paths and no secret.
  Result<HostsExport> export_ssh_config(const std::optional<std::string>& selector) const;

  /// The user's own named secrets (not those of hosts or keys).
  Result<void> set_user_secret(std::string_view name, std::string_view value) const;
  /// Sorted, each once.
  Result<std::vector<std::string>> user_secret_names() const;
  /// Whether a value was stored.
  Result<bool> remove_user_secret(std::string_view name) const;

  Result<KeyInfo> generate_key(std::string_view name, std::string_view type) const;
  /// Refused (USAGE) while a saved host names the key.
  Result<void> remove_key(std::string_view name) const;

 private:
  HostInventory(const DataHome& home, SecretStore secrets);

  DataHome home_;
  HostStore hosts_;
  SecretStore secrets_;
};

/// The saved hosts among a selector's hosts.
std::vector<Host> collect_retained_hosts(std::vector<Host> hosts);

/// A key file argument made absolute against the current folder.
std::string absolute_key_path(const std::string& key);

/// The steps behind HostInventory::edit and check_jump_chain, for callers that
/// hold no secret store.
Result<Host> apply_host_edit(const DataHome& home, const HostEditArgs& args);
Result<void> check_jump_chain(const HostStore& store, const std::string& alias,
                              const std::string& jump);

}  // namespace vorn
