#pragma once
// The engine's table of live sessions, shared by every agent of the daemon: found by id
// or name, at most one open session per name, the list rows and the live count. One
// blocking mutex, held for one operation; the lock order is the table, then one
// session's core at a time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ipc/session_records.hpp"
#include "core/result.hpp"

namespace vorn {

class ShellSession;

class ShellSessionTable {
 public:
  /// ALREADY_EXISTS when a session that is not closed has this name.
  Result<void> check_name_free(const std::optional<std::string>& name) const;
  /// Checks the name and inserts in one hold of the lock (closed sessions of the same
  /// name leave the table), so two opens of one name cannot both win.
  Result<void> insert(std::shared_ptr<ShellSession> session);
  /// Inserts, replacing any session with the same id or the same name.
  void insert_replacing(std::shared_ptr<ShellSession> session);
  /// By id, else by name (open sessions before closed ones); NOT_FOUND otherwise.
  Result<std::shared_ptr<ShellSession>> get(const std::string& key) const;
  /// Removes the entry of `id` only while it is still `expected`: a reattachment may have
  /// put a new session under the same id since the caller looked it up.
  std::shared_ptr<ShellSession> remove(const std::string& id, const ShellSession* expected);
  /// Rows sorted by creation time, transcripts flushed first.
  std::vector<SessionInfo> list() const;
  std::vector<std::shared_ptr<ShellSession>> all() const;
  /// Sessions neither closed nor detached.
  std::size_t count_live() const;

  /// What a persistent session withheld as secrets (its core's `withheld`), kept once it
  /// left the table while its shell runs on in tmux, for the session that reattaches it:
  /// a copy, dropped when that session is inserted or `forget_withheld` is called.
  std::vector<std::string> withheld_of(const std::string& id) const;
  void forget_withheld(const std::string& id);

  ShellSessionTable() = default;
  ~ShellSessionTable();
  ShellSessionTable(const ShellSessionTable&) = delete;
  ShellSessionTable& operator=(const ShellSessionTable&) = delete;

 private:
  Result<void> check_name_free_locked(const std::optional<std::string>& name) const;
  void forget_withheld_locked(const std::string& id);

  mutable std::mutex mutex_;  // held for one operation, never across a co_await
  std::unordered_map<std::string, std::shared_ptr<ShellSession>> sessions_;
  std::unordered_map<std::string, std::vector<std::string>> withheld_;  // by id, wiped
};

/// NOT_FOUND "no session '{key}'" with the hint to list sessions.
Error no_session_error(const std::string& key);

}  // namespace vorn
