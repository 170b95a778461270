#pragma once
// `persistent.json` in the sessions folder: one PersistRec per persistent (tmux-backed)
// session, so a later daemon can list, reattach and close it. Every change is one
// read-modify-write under a process-wide lock; a file that does not read is kept as
// "persistent.json.bad" before a new one replaces it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/home.hpp"
#include "core/ipc/session_records.hpp"
#include "core/result.hpp"

namespace vorn {

/// The records of the file's bytes, in file order: one JSON array whose elements are
/// objects or arrays of the fields. Any violation rejects the whole file (INTERNAL
/// "json: ..."). `cols` and `rows` are clamped into the session bounds; a record whose
/// `tmux` is not a name we make (vorn-[A-Za-z0-9_-]+) is left out, since that name goes
/// into remote commands.
Result<std::vector<PersistRec>> parse_persist_recs(std::string_view bytes);

/// The file text: indented by two spaces per level, "[]" for no records, no final LF.
std::string persist_recs_text(std::span<const PersistRec> records);

/// The records; a missing or unreadable file gives none, a damaged one those before the
/// damage. Less the removals the file refused (see remove_persist_rec). A damaged file,
/// or one kept aside as persistent.json.bad, is said among the home's unwritten records.
std::vector<PersistRec> load_persist_recs(const DataHome& home);

/// Why persistent sessions may be lost to vorn: persistent.json is damaged, or a damaged
/// one is kept aside as persistent.json.bad (the text says how to take one back); none
/// otherwise, also when the file cannot be read at all (its reader says so).
std::optional<std::string> persist_recs_damage(const DataHome& home);

/// The text of persist_recs_damage for a file that reads (`readable`), is `damaged`
/// (with `kept` records before the damage and the reader's `why`), or cannot be read
/// (`why`): none when nothing is lost.
std::optional<std::string> persist_damage_text(const DataHome& home, bool readable, bool damaged,
                                               std::size_t kept, std::string_view why);

/// The first record whose id, or present name, equals the key.
std::optional<PersistRec> find_persist_rec(const DataHome& home, std::string_view key);

/// Removes every record with this id; writes nothing when none matched. A removal the
/// file refuses is its error, and still holds: later reads leave the record out, and the
/// next write that lands (or write_pending_persist_changes) makes it.
Result<void> remove_persist_rec(const DataHome& home, std::string_view id);

/// Writes the removals the file refused; how many still wait. With `last` (the daemon
/// stops) those are given up, each said as a record a later daemon will list.
std::size_t write_pending_persist_changes(const DataHome& home, bool last = false);

/// Replaces every record with the same id, or with the same name on the same host, by
/// this one at the end.
Result<void> upsert_persist_rec(const DataHome& home, const PersistRec& record);

/// Writes the whole list (owner-only, atomically). IO error when it cannot.
Result<void> save_persist_recs(const DataHome& home, std::span<const PersistRec> records);

/// The row of a persistent session only `persistent.json` knows: disconnected, as the
/// daemon lists it and as the command line lists it while no daemon runs.
SessionInfo session_info_from_persist_rec(const PersistRec& record);

}  // namespace vorn
