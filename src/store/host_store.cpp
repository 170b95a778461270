#include "store/host_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/file_text.hpp"
#include "core/private_file.hpp"
#include "core/time.hpp"
#include "store/file_lock.hpp"
#include "store/host_rules.hpp"
#include "store/ssh_hosts.hpp"

namespace vorn {
namespace {

Error unknown_alias(std::string_view name, std::string hint) {
  return make_error(ErrorCode::kNotFound, "unknown host alias '{}'", name)
      .with_hint(std::move(hint));
}

const Host* find_alias(const std::vector<Host>& hosts, std::string_view alias) {
  for (const Host& h : hosts) {
    if (h.alias == alias) return &h;
  }
  return nullptr;
}

// A saved alias first, then a target or a host of the OpenSSH configuration.
Result<std::optional<Host>> find_host(const std::vector<Host>& saved, std::string_view name) {
  if (const Host* h = find_alias(saved, name)) return std::optional<Host>(*h);
  return ssh_config::lookup_alias(name);
}

}  // namespace

HostStore::HostStore(const DataHome& home)
    : path_(home.hosts_path()), lock_(home.hosts_lock_path()) {}

Result<HostsFile> HostStore::load(const std::string& path) {
  VORN_ASSIGN(auto text, read_text_if_exists(path));
  if (!text) return HostsFile{};
  auto doc = HostsFile::parse(*text);
  if (!doc) return make_error(ErrorCode::kIo, "{}: {}", path, doc.error());
  return std::move(doc).value();
}

Result<void> HostStore::write(const std::string& path, std::vector<Host> hosts) {
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const Host& a, const Host& b) { return a.alias < b.alias; });
  VORN_ASSIGN(std::string text, HostsFile::to_toml(hosts));
  return write_private_file(path, text);
}

Result<std::vector<Host>> HostStore::list() const {
  VORN_ASSIGN(HostsFile doc, load(path_));
  return std::move(doc.hosts);
}

Result<Host> HostStore::resolve(std::string_view name) const {
  VORN_ASSIGN(HostsFile doc, load(path_));
  VORN_ASSIGN(auto found, find_host(doc.hosts, name));
  if (found) return std::move(*found);
  return unknown_alias(name,
                       "run `vorn host list` to see saved hosts; `vorn host add` saves one; "
                       "`user@host[:port]` or a ~/.ssh/config host name also works without saving "
                       "(key/agent auth only)");
}

Result<std::vector<Host>> HostStore::select(std::string_view selector) const {
  VORN_ASSIGN(HostsFile doc, load(path_));
  std::vector<Host> out;
  auto already = [&](std::string_view alias) { return find_alias(out, alias) != nullptr; };
  for (const std::string_view item : comma_parts(selector)) {
    if (item.starts_with('@')) {
      const std::string_view tag = item.substr(1);
      bool any = false;
      for (const Host& h : doc.hosts) {
        const bool match =
            tag == "all" || std::find(h.tags.begin(), h.tags.end(), tag) != h.tags.end();
        if (!match) continue;
        any = true;
        if (!already(h.alias)) out.push_back(h);
      }
      if (!any) return make_error(ErrorCode::kNotFound, "no hosts with tag '{}'", tag);
      continue;
    }
    VORN_ASSIGN(auto found, find_host(doc.hosts, item));
    if (!found) {
      return unknown_alias(item,
                           "run `vorn host list` to see saved hosts; `user@host[:port]` or a "
                           "~/.ssh/config host name also works");
    }
    if (!already(found->alias)) out.push_back(std::move(*found));
  }
  if (out.empty()) return Error::usage("empty host selector");
  return out;
}

Result<void> HostStore::add(const Host& host) const {
  VORN_TRY(validate_alias(host.alias));
  VORN_ASSIGN(FileLock lock, FileLock::acquire(lock_));
  VORN_ASSIGN(HostsFile doc, load(path_));
  if (find_alias(doc.hosts, host.alias) != nullptr) {
    return make_error(ErrorCode::kAlreadyExists, "host '{}' already exists", host.alias)
        .with_hint("use `vorn host edit` to modify it or `vorn host rm` first");
  }
  Host stored = host;
  stored.unsaved = false;
  doc.hosts.push_back(std::move(stored));
  return write(path_, std::move(doc.hosts));
}

Result<void> HostStore::remove(std::string_view alias) const {
  VORN_ASSIGN(FileLock lock, FileLock::acquire(lock_));
  VORN_ASSIGN(HostsFile doc, load(path_));
  std::vector<std::string> jumpers;
  for (const Host& h : doc.hosts) {
    if (!h.jump) continue;
    const auto parts = comma_parts(*h.jump);
    if (std::find(parts.begin(), parts.end(), alias) != parts.end()) jumpers.push_back(h.alias);
  }
  if (!jumpers.empty()) {
    return make_error(ErrorCode::kUsage, "'{}' is the jump host of: {}", alias,
                      fmt::join(jumpers, ", "));
  }
  const auto removed = std::erase_if(doc.hosts, [&](const Host& h) { return h.alias == alias; });
  if (removed == 0) return make_error(ErrorCode::kNotFound, "unknown host alias '{}'", alias);
  return write(path_, std::move(doc.hosts));
}

Result<void> HostStore::save_facts(std::string_view alias, const Facts& facts) const {
  VORN_ASSIGN(FileLock lock, FileLock::acquire(lock_));
  VORN_ASSIGN(HostsFile doc, load(path_));
  for (Host& h : doc.hosts) {
    if (h.alias == alias) {
      h.facts = facts;
      break;
    }
  }
  return write(path_, std::move(doc.hosts));
}

Result<void> HostStore::record_connect_ok(std::string_view alias, std::string_view addr) const {
  return record_connect_ok_at(alias, addr, std::chrono::system_clock::now());
}

Result<void> HostStore::record_connect_ok_at(std::string_view alias, std::string_view addr,
                                             std::chrono::system_clock::time_point now) const {
  {
    VORN_ASSIGN(HostsFile doc, load(path_));
    const Host* h = find_alias(doc.hosts, alias);
    if (h == nullptr) return {};
    if (h->facts && h->facts->last_addr == addr && h->facts->last_ok) {
      if (auto last = parse_rfc3339(*h->facts->last_ok)) {
        // In whole seconds and nanoseconds: a stamp far from now (it is text a
        // user may edit) lies outside the range of the clock's own type.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
        const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
        const Instant at{secs.count(), static_cast<std::uint32_t>((ns - secs).count())};
        const Instant fresh_until{last->instant.secs + 3600, last->instant.nanos};
        if (at < fresh_until) return {};  // a future stamp counts as recent
      }
    }
  }
  VORN_ASSIGN(FileLock lock, FileLock::acquire(lock_));
  VORN_ASSIGN(HostsFile doc, load(path_));
  for (Host& h : doc.hosts) {
    if (h.alias != alias) continue;
    if (!h.facts) h.facts = Facts{};
    h.facts->last_ok = local_rfc3339(now);
    h.facts->last_addr = std::string(addr);
    break;
  }
  return write(path_, std::move(doc.hosts));
}

}  // namespace vorn
