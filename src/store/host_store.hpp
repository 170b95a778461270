#pragma once
// The inventory of saved hosts: hosts.toml, changed only under hosts.lock.
// Nothing is kept between calls; every operation reads the file anew and
// every change is one locked read-modify-write that replaces the whole file.
// All calls block (file I/O and the lock's wait): run them off the event loop.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/home.hpp"
#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "store/hosts_file.hpp"

namespace vorn {

class HostStore {
 public:
  explicit HostStore(const DataHome& home);

  /// hosts.toml and hosts.lock; other writers of the file (the host editor,
  /// key deployment) take `lock_path` with FileLock, `load`, change, `write`.
  const std::string& path() const { return path_; }
  const std::string& lock_path() const { return lock_; }

  /// Reads the inventory at `path`; a missing file is an empty inventory.
  /// Errors: IO with the system's text; IO "{path}: {reader message}".
  static Result<HostsFile> load(const std::string& path);

  /// The write step: sorts by alias (stable, byte order) and replaces the file.
  static Result<void> write(const std::string& path, std::vector<Host> hosts);

  /// The saved hosts in file order.
  Result<std::vector<Host>> list() const;

  /// A saved alias (exact), else a target or OpenSSH configuration host.
  Result<Host> resolve(std::string_view name) const;

  /// Hosts for a selector "a, b, @tag, @all, user@host" in first-named order,
  /// each alias once; never empty.
  Result<std::vector<Host>> select(std::string_view selector) const;

  Result<void> add(const Host& host) const;
  Result<void> remove(std::string_view alias) const;
  Result<void> save_facts(std::string_view alias, const Facts& facts) const;

  /// Stamps last_ok and last_addr after a successful connection, at most once
  /// an hour while the address stays the same.
  Result<void> record_connect_ok(std::string_view alias, std::string_view addr) const;
  Result<void> record_connect_ok_at(std::string_view alias, std::string_view addr,
                                    std::chrono::system_clock::time_point now) const;

 private:
  std::string path_;
  std::string lock_;
};

}  // namespace vorn
