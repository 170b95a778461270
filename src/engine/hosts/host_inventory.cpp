/*
 * Reads and changes the saved hosts together with the secrets and keys that belong to them. An
 * edit loads the hosts file, changes one entry and writes the whole list back under the file lock,
 * while the other operations mostly delegate to the host, secret and key stores. Operations that
 * touch both hosts and secrets do the hosts first, and a later failure does not undo that step.
 * User secrets share one store with host secrets and are told apart by a name prefix.
 */
#include "engine/hosts/host_inventory.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "engine/keys/key_store.hpp"
#include "os/file.hpp"
#include "store/file_lock.hpp"
#include "store/host_rules.hpp"
#include "store/hosts_file.hpp"

namespace vorn {
namespace {

// Text for which the trim gives no result counts as not blank, so apply() stores it instead of
// clearing the field.
bool blank(const std::string& s) {
  const auto trimmed = trim_unicode_whitespace(s);
  return trimmed && trimmed->empty();
}

// Fields not given stay as they are, and the order settles conflicts because later steps win. With
// both `key` and `key_name` the name remains, `no_key` then clears either, and a tag both added
// and removed ends up absent.
void apply(Host& h, const HostEditArgs& a) {
  if (a.hostname) h.host = *a.hostname;
  if (a.port) h.port = *a.port;
  if (a.user) h.user = *a.user;
  if (a.key) {
    h.key = absolute_key_path(*a.key);
    h.key_name.reset();
  }
  if (a.key_name) {
    h.key_name = *a.key_name;
    h.key.reset();
  }
  if (a.no_key) {
    h.key.reset();
    h.key_name.reset();
  }
  if (a.jump) h.jump = *a.jump;
  if (a.no_jump) h.jump.reset();
  for (const auto& t : a.add_tag) {
    if (std::find(h.tags.begin(), h.tags.end(), t) == h.tags.end()) h.tags.push_back(t);
  }
  for (const auto& t : a.rm_tag)
    h.tags.erase(std::remove(h.tags.begin(), h.tags.end(), t), h.tags.end());
  if (a.note) {
    if (blank(*a.note)) {
      h.note.reset();
    } else {
      h.note = *a.note;
    }
  }
  if (a.encoding) h.encoding = *a.encoding;
  if (a.proxy_command) {
    if (blank(*a.proxy_command)) {
      h.proxy_command.reset();
    } else {
      h.proxy_command = *a.proxy_command;
    }
  }
  if (a.legacy_algos) h.legacy_algos = true;
  if (a.no_legacy_algos) h.legacy_algos = false;
  if (a.host_key_policy) {
    // Only a truly empty string clears this field and the alias below; unlike the note, a string
    // of spaces would be stored.
    if (a.host_key_policy->empty()) {
      h.host_key_policy.reset();
    } else {
      h.host_key_policy = *a.host_key_policy;
    }
  }
  if (a.host_key_alias) {
    if (a.host_key_alias->empty()) {
      h.host_key_alias.reset();
    } else {
      h.host_key_alias = *a.host_key_alias;
    }
  }
  if (a.compression) {
    if (*a.compression == "yes") {
      h.compression = true;
    } else if (*a.compression == "no") {
      h.compression = false;
    } else {
      // Any text other than "yes" and "no" returns the setting to unset, which is distinct from
      // false.
      h.compression.reset();
    }
  }
  if (a.expires) h.expires = *a.expires;
}

std::vector<std::string> sorted_once(std::vector<std::string> names) {
  // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

constexpr std::string_view kUserSecretPrefix = "user/";

std::string user_secret_name(std::string_view name) {
  return std::string(kUserSecretPrefix) + std::string(name);
}

}  // namespace

std::vector<Host> collect_retained_hosts(std::vector<Host> hosts) {
  std::erase_if(hosts, [](const Host& h) { return h.unsaved; });
  return hosts;
}

std::string absolute_key_path(const std::string& key) {
  // Without this, an empty key would turn into the working directory's own path.
  if (key.empty()) return key;
  std::error_code ec;
  const std::string cwd = os::current_dir(ec);
  if (ec) return key;
  std::filesystem::path p(key);
  if (!p.is_absolute()) p = std::filesystem::path(cwd) / p;
  // The cleanup works on the text alone and does not look at the disk: "../k/id" from /home/u
  // becomes /home/k/id, whatever symlinks lie on the way.
  return p.lexically_normal().string();
}

Result<Host> apply_host_edit(const DataHome& home, const HostEditArgs& args) {
  // Taken before the load and held past the write, so that another holder of this lock cannot
  // change the file in between and have its change overwritten.
  VORN_ASSIGN(auto lock, FileLock::acquire(home.hosts_lock_path()));
  // On failure the lock's destructor removes the lock file.
  VORN_ASSIGN(auto doc, HostStore::load(home.hosts_path()));
  auto it = std::find_if(doc.hosts.begin(), doc.hosts.end(),
                         [&](const Host& h) { return h.alias == args.alias; });
  if (it == doc.hosts.end()) {
    return Error(ErrorCode::kNotFound, fmt::format("unknown host alias '{}'", args.alias));
  }
  apply(*it, args);
  // Copied before the write below, which moves the list that `it` points into.
  Host edited = *it;
  VORN_TRY(HostStore::write(home.hosts_path(), std::move(doc.hosts)));
  lock.release();
  return edited;
}

Result<void> check_jump_chain(const HostStore& store, const std::string& alias,
                              const std::string& jump) {
  for (std::string_view part : comma_parts(jump)) {
    const auto trimmed = trim_unicode_whitespace(part);
    const std::string name(trimmed ? *trimmed : part);
    if (name.empty()) continue;
    // Tested before the resolve, so a host that is not saved yet gets this message and not one
    // about an unknown jump host.
    if (name == alias) return Error::usage("a host cannot jump through itself");
    if (auto resolved = store.resolve(name); !resolved) {
      Error e = resolved.error();
      e.hint = "add the jump host first (or use user@host[:port])";
      return e;
    }
  }
  VORN_ASSIGN(auto saved, store.list());
  // Answers with the proposed jump for `alias` and the saved one for other hosts, so the chain is
  // checked as it would be after the change. If b already jumps through a, checking a with jump b
  // leads from a to b and back to a. A name that is not saved ends the chain.
  JumpLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == alias) return jump;
    for (const Host& h : saved) {
      if (h.alias == name) return h.jump;
    }
    return std::nullopt;
  };
  std::vector<std::string> path;
  if (auto cycle = find_jump_cycle(alias, lookup, path)) {
    return Error::usage(fmt::format("jump host cycle: {}", fmt::join(*cycle, " -> ")));
  }
  return {};
}

HostInventory::HostInventory(const DataHome& home, SecretStore secrets)
    : home_(home), hosts_(home), secrets_(std::move(secrets)) {}

Result<HostInventory> HostInventory::open(const DataHome& home) {
  VORN_ASSIGN(SecretStore secrets, SecretStore::open(home));
  return HostInventory(home, std::move(secrets));
}

Result<std::vector<Host>> HostInventory::saved_hosts(const std::string& hosts_path) {
  VORN_ASSIGN(HostsFile file, HostStore::load(hosts_path));
  // A member is not moved implicitly on return; without std::move the whole list would be copied.
  return std::move(file.hosts);
}

std::vector<std::string> HostInventory::secret_names() const {
  auto names = secrets_.names();
  // A store that cannot list its names yields an empty list here, so the export goes on without
  // them; user_secret_names() reports that error instead.
  if (!names) return {};
  return sorted_once(std::move(*names));
}

Result<void> HostInventory::check_jump_chain(const std::string& alias,
                                             const std::string& jump) const {
  return vorn::check_jump_chain(hosts_, alias, jump);
}

Result<void> HostInventory::add(const Host& host, std::optional<std::string_view> password) const {
  VORN_TRY(hosts_.add(host));
  // Runs after the host is saved: if storing the password fails, the caller gets the error but the
  // host remains.
  if (password) VORN_TRY(set_host_secret(host.alias, HostSecretKind::kPassword, *password));
  return {};
}

Result<Host> HostInventory::edit(const HostEditArgs& args) const {
  return apply_host_edit(home_, args);
}

Result<std::vector<SecretLeft>> HostInventory::remove(std::string_view alias,
                                                      bool keep_secrets) const {
  // Goes first, so a failed removal leaves the host's secrets untouched.
  VORN_TRY(hosts_.remove(alias));
  if (keep_secrets) return std::vector<SecretLeft>();
  return secrets_.delete_host_secrets(alias);
}

Result<void> HostInventory::set_host_secret(std::string_view alias, HostSecretKind kind,
                                            std::string_view value) const {
  return secrets_.set(host_secret_name(alias, kind), value);
}

Result<bool> HostInventory::clear_host_secret(std::string_view alias, HostSecretKind kind) const {
  return secrets_.remove(host_secret_name(alias, kind));
}

Result<HostsExport> HostInventory::export_ssh_config(
    const std::optional<std::string>& selector) const {
  VORN_ASSIGN(const std::vector<Host> saved, hosts_.list());
  std::vector<Host> hosts;
  if (selector) {
    VORN_ASSIGN(std::vector<Host> selected, hosts_.select(*selector));
    hosts = collect_retained_hosts(std::move(selected));
  } else {
    hosts = saved;
  }
  // The list grows while it is walked, so the size is read again on each pass and the jumps of
  // added hosts are followed too. Exporting a, which jumps through b, which jumps through c, ends
  // with all three. Hosts already listed are skipped, so a cycle ends as well.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!hosts[i].jump) continue;
    // A copy is needed because push_back may reallocate `hosts` while the parts still view this
    // text.
    const std::string jump = *hosts[i].jump;
    for (std::string_view part : comma_parts(jump)) {
      auto listed = [&](const Host& h) { return h.alias == part; };
      if (std::any_of(hosts.begin(), hosts.end(), listed)) continue;
      auto found = std::find_if(saved.begin(), saved.end(), listed);
      // A part that matches no saved alias, such as user@host, adds no entry.
      if (found != saved.end()) hosts.push_back(*found);
    }
  }
  VORN_ASSIGN(std::string text,
              HostsFile::export_ssh_config(
                  hosts, [&](std::string_view name) { return KeyStore::key_path(home_, name); },
                  secret_names()));
  return HostsExport{hosts.size(), std::move(text)};
}

Result<void> HostInventory::set_user_secret(std::string_view name, std::string_view value) const {
  VORN_TRY(validate_alias(name));
  return secrets_.set(user_secret_name(name), value);
}

Result<std::vector<std::string>> HostInventory::user_secret_names() const {
  VORN_ASSIGN(std::vector<std::string> all, secrets_.names());
  std::vector<std::string> user;
  for (const std::string& n : sorted_once(std::move(all))) {
    // The prefix is cut off again, so "user/token" is listed as "token" and host secrets stay out.
    if (n.starts_with(kUserSecretPrefix)) user.push_back(n.substr(kUserSecretPrefix.size()));
  }
  return user;
}

Result<bool> HostInventory::remove_user_secret(std::string_view name) const {
  return secrets_.remove(user_secret_name(name));
}

Result<KeyInfo> HostInventory::generate_key(std::string_view name, std::string_view type) const {
  return KeyStore::generate(home_, secrets_, name, type);
}

Result<void> HostInventory::remove_key(std::string_view name) const {
  VORN_ASSIGN(const std::vector<Host> hosts, hosts_.list());
  std::vector<std::string> users;
  for (const Host& h : hosts) {
    // `key_name` is optional, and an unset one never equals a name. Hosts that use a key by path
    // are not counted as users.
    if (h.key_name == name) users.push_back(h.alias);
  }
  if (!users.empty()) {
    return Error::usage(fmt::format("key '{}' is used by: {}", name, fmt::join(users, ", ")));
  }
  return KeyStore::remove(home_, secrets_, name);
}

}  // namespace vorn
