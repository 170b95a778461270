/*
 * Changes one saved host in the inventory and supplies small helpers for prune output and
 * configuration checks. An edit runs as lock, load, find by alias, change in memory, write back,
 * so a failure before the write leaves the stored inventory as it was. The helpers share no state
 * with the edit, except that a key path given to it is first made absolute.
 */
#include "cli/host_edit.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "engine/ssh/algorithms.hpp"
#include "os/file.hpp"
#include "store/file_lock.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

// A failed trim counts as not blank, so such text is stored as given instead of clearing the
// field.
bool blank(const std::string& s) {
  const auto trimmed = trim_unicode_whitespace(s);
  return trimmed && trimmed->empty();
}

void apply(Host& h, const HostEditArgs& a) {
  if (a.hostname) h.host = *a.hostname;
  if (a.port) h.port = *a.port;
  if (a.user) h.user = *a.user;
  if (a.key) {
    h.key = absolute_key_path(*a.key);
    h.key_name.reset();
  }
  // Runs after the key step, so when both are given the name wins and the path is dropped; no_key
  // below overrides both.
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
  // Removal follows adding: a tag named in both lists ends up absent, even if the host had it
  // before.
  for (const auto& t : a.rm_tag) h.tags.erase(std::remove(h.tags.begin(), h.tags.end(), t), h.tags.end());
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
      h.compression.reset();
    }
  }
  // The outer optional says whether to touch the field; an inner nullopt clears it.
  if (a.expires) h.expires = *a.expires;
}

}  // namespace

std::string absolute_key_path(const std::string& key) {
  // Joined to the current folder, an empty key would turn into the folder's own path.
  if (key.empty()) return key;
  std::error_code ec;
  const std::string cwd = os::current_dir(ec);
  if (ec) return key;
  std::filesystem::path p(key);
  if (!p.is_absolute()) p = std::filesystem::path(cwd) / p;
  // Purely textual, so the file need not exist: "keys/../id" in /home/u gives /home/u/id.
  return p.lexically_normal().string();
}

Result<Host> apply_host_edit(const DataHome& home, const HostEditArgs& args) {
  // Taken before the load, so that the read and the write back fall under one lock.
  auto lock = FileLock::acquire(home.hosts_lock_path());
  if (!lock) return lock.error();
  auto doc = HostStore::load(home.hosts_path());
  if (!doc) return doc.error();  // the lock's destructor removes the lock file
  auto it = std::find_if(doc->hosts.begin(), doc->hosts.end(),
                         [&](const Host& h) { return h.alias == args.alias; });
  if (it == doc->hosts.end()) {
    return Error(ErrorCode::kNotFound, fmt::format("unknown host alias '{}'", args.alias));
  }
  apply(*it, args);
  // Copied before the write, because the iterator points into the vector that is moved away there.
  Host edited = *it;
  if (auto w = HostStore::write(home.hosts_path(), std::move(doc->hosts)); !w) return w.error();
  lock->release();
  return edited;
}

std::vector<std::string> prune_labels(std::span<const json::Value> rows) {
  std::vector<std::string> labels;
  for (const json::Value& row : rows) {
    auto text = [&](std::string_view key) {
      const json::Value* v = row.find(key);
      // A missing or non-string field becomes empty text, so a row with only the alias "web" gives
      // "web ()".
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    labels.push_back(fmt::format("{} ({})", text("alias"), text("reason")));
  }
  return labels;
}

void check_host_algorithms(std::span<Host> hosts) {
  for (Host& h : hosts) {
    if (!h.config_errors.empty()) continue;
    // Only success or failure matters here; the built configuration is discarded, and unset
    // compression counts as off.
    auto built = build_client_config(h, {}, h.compression.value_or(false));
    if (!built) h.config_errors.push_back(built.error().message);
  }
}

}  // namespace vorn
