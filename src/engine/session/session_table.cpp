/*
 * Holds the daemon's sessions by id, and beside them the secret values of persistent sessions that
 * have left the table. Each public method takes `mutex_` once and leaves shared work to the
 * `_locked` helpers, which expect it held, since a std::mutex cannot be taken twice by one thread.
 * A reattachment reads withheld_of before insert_replacing, which wipes the values kept for that
 * id.
 */
#include "engine/session/session_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/secure_memory.hpp"
#include "engine/session/session_core.hpp"
#include "engine/session/shell_session.hpp"

namespace vorn {

Error no_session_error(const std::string& key) {
  return Error(ErrorCode::kNotFound, fmt::format("no session '{}'", key),
               "list sessions with `vorn session list`; sessions end when the daemon restarts "
               "unless opened with --persist");
}

// Scans all entries, as the map is keyed by id. A closed session does not block its name, and
// unnamed sessions never match because `name` is set by then.
Result<void> ShellSessionTable::check_name_free_locked(const std::optional<std::string>& name) const {
  if (!name) return {};
  for (const auto& [id, s] : sessions_) {
    if (s->name() == name && !s->is_closed()) {
      return Error(ErrorCode::kAlreadyExists,
                   fmt::format("a session named '{}' is already open", *name),
                   fmt::format("sessions are shared by all agents on this machine: reuse '{0}' only "
                               "if it is yours (`vorn session list` shows owner, host and last "
                               "command), else pick another --name",
                               *name));
    }
  }
  return {};
}

// The answer holds only for the moment of the call: another open may take the name right after,
// which is why insert checks again under its own lock.
Result<void> ShellSessionTable::check_name_free(const std::optional<std::string>& name) const {
  std::lock_guard g(mutex_);
  return check_name_free_locked(name);
}

Result<void> ShellSessionTable::insert(std::shared_ptr<ShellSession> session) {
  std::lock_guard g(mutex_);
  if (auto free = check_name_free_locked(session->name()); !free.ok()) return free;
  if (session->name()) {
    // The check above found each holder of this name closed, so no open session is dropped here.
    std::erase_if(sessions_, [&](const auto& e) { return e.second->name() == session->name(); });
  }
  // std::move is only a cast here; the pointer moves inside the assignment, after id() was read
  // for the key.
  sessions_[session->id()] = std::move(session);
  return {};
}

// Unlike insert, this does not refuse: a replaced session may still be open, and the table merely
// lets go of its reference.
void ShellSessionTable::insert_replacing(std::shared_ptr<ShellSession> session) {
  std::lock_guard g(mutex_);
  forget_withheld_locked(session->id());
  std::erase_if(sessions_, [&](const auto& e) {
    return e.first == session->id() || (session->name() && e.second->name() == session->name());
  });
  sessions_[session->id()] = std::move(session);
}

// An id wins over a name. Among sessions of that name an open one is returned at once, while a
// closed one is remembered and used only after the whole table has shown no open one.
Result<std::shared_ptr<ShellSession>> ShellSessionTable::get(const std::string& key) const {
  std::lock_guard g(mutex_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  std::shared_ptr<ShellSession> closed;
  for (const auto& [id, s] : sessions_) {
    if (s->name() != key) continue;
    if (!s->is_closed()) return s;
    if (!closed) closed = s;
  }
  if (closed) return closed;
  return no_session_error(key);
}

std::shared_ptr<ShellSession> ShellSessionTable::remove(const std::string& id,
                                                        const ShellSession* expected) {
  std::lock_guard g(mutex_);
  auto it = sessions_.find(id);
  // Compares the object and not just the id, so a caller with an outdated pointer gets null and
  // the newer session stays.
  if (it == sessions_.end() || it->second.get() != expected) return nullptr;
  auto s = std::move(it->second);
  sessions_.erase(it);
  forget_withheld_locked(id);
  if (s->identity().persistent()) {
    // Its shell runs on in tmux and its pane still shows what was typed as a secret.
    auto guard = s->lock();
    // A closed session has no running shell to protect, so nothing is kept for it. The values are
    // copied, and the core keeps its own.
    if (!s->core().closed && !s->core().withheld.empty()) withheld_[id] = s->core().withheld;
  }
  return s;
}

std::vector<std::string> ShellSessionTable::withheld_of(const std::string& id) const {
  std::lock_guard g(mutex_);
  const auto it = withheld_.find(id);
  return it == withheld_.end() ? std::vector<std::string>() : it->second;
}

void ShellSessionTable::forget_withheld(const std::string& id) {
  std::lock_guard g(mutex_);
  forget_withheld_locked(id);
}

// Wipes each string before the erase, because freeing memory does not clear it. Expects `mutex_`
// to be held.
void ShellSessionTable::forget_withheld_locked(const std::string& id) {
  const auto it = withheld_.find(id);
  if (it == withheld_.end()) return;
  for (std::string& v : it->second) secure_wipe(v);
  withheld_.erase(it);
}

ShellSessionTable::~ShellSessionTable() {
  for (auto& [id, values] : withheld_) {
    for (std::string& v : values) secure_wipe(v);
  }
}

std::vector<SessionInfo> ShellSessionTable::list() const {
  std::lock_guard g(mutex_);
  std::vector<SessionInfo> rows;
  // Each guard ends with its turn of the loop, so two sessions are never locked together.
  for (const auto& [id, s] : sessions_) {
    auto guard = s->lock();
    flush_transcript(s->core(), true);
  }
  for (const auto& [id, s] : sessions_) rows.push_back(s->info());
  // The map has no useful order, so rows are sorted here; rows with equal creation times keep
  // whatever order the map gave.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return a.created_at < b.created_at; });
  return rows;
}

// Hands out shared pointers, so a caller can work through the sessions without `mutex_`, and one
// removed meanwhile stays alive until the caller is done.
std::vector<std::shared_ptr<ShellSession>> ShellSessionTable::all() const {
  std::lock_guard g(mutex_);
  std::vector<std::shared_ptr<ShellSession>> out;
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::size_t ShellSessionTable::count_live() const {
  std::lock_guard g(mutex_);
  std::size_t n = 0;
  for (const auto& [id, s] : sessions_) {
    // Both flags are read in one hold of the session's lock, so they belong to the same moment.
    auto guard = s->lock();
    if (!s->core().closed && !s->core().detached) ++n;
  }
  return n;
}

}  // namespace vorn
