#include "engine/session/persist_records.hpp"

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/file_error.hpp"
#include "core/file_text.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/parse.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/private_file.hpp"
#include "core/record_loss.hpp"
#include "engine/session/session_size.hpp"
#include "engine/session/tmux_texts.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

// Held for one whole read-modify-write of the file: two changes that overlap would
// otherwise each write the list they loaded and lose the other's record.
std::mutex& persist_file_mutex() {
  static std::mutex m;
  return m;
}

std::string persist_path(const DataHome& home) { return home.sessions_dir() + "/persistent.json"; }

// Removals the file refused (a session ended while it could not be written), by home:
// applied to every later read and made by the next write. Under persist_file_mutex.
std::map<std::string, std::set<std::string>>& pending_removals() {
  static std::map<std::string, std::set<std::string>> m;
  return m;
}

std::string removal_key(const DataHome& home, std::string_view id) {
  return fmt::format("{} without {}", persist_path(home), id);
}

// What the file on disk holds: none when there is no file; `readable` false when it
// exists but cannot be read or parsed, `why` then saying what is wrong with it.
struct Loaded {
  std::vector<PersistRec> records;
  bool exists = false;
  bool readable = true;
  bool damaged = false;  // it reads, but not as a list of records
  std::string why;
  std::optional<Error> read_error;  // it could not be read at all
};

// Sessions that vorn may have lost with a damaged file are said, among the home's
// unwritten records, for as long as the file or the damaged one kept aside stands.
void say_damage(const DataHome& home, const Loaded& loaded) {
  const std::string path = persist_path(home);
  const std::string key = path + " damaged";
  std::optional<std::string> text =
      persist_damage_text(home, loaded.readable, loaded.damaged, loaded.records.size(), loaded.why);
  if (text) {
    report_record_loss(key, std::move(*text), false);
  } else {
    clear_record_loss(key, fmt::format("{} reads whole, and no damaged one is kept aside", path));
  }
}

// The records a damaged file still holds: those before the point where it stops reading
// as a list (a write cut short by a crash or a full disk loses only what follows).
std::vector<PersistRec> readable_prefix(std::string_view bytes) {
  std::vector<PersistRec> out;
  json::Reader reader(bytes);
  if (reader.skip_whitespace() != '[' || !reader.enter().ok()) return out;
  for (bool first = true;; first = false) {
    auto more = reader.seq_has_next(first);
    if (!more.ok() || !*more) break;
    auto record = deserialize_stream<PersistRec>(reader);
    if (!record.ok()) break;
    if (!is_valid_tmux_name(record->tmux)) continue;
    record->cols = clamp_session_cols(record->cols);
    record->rows = clamp_session_rows(record->rows);
    out.push_back(std::move(*record));
  }
  return out;
}

Loaded read_file(const DataHome& home) {
  Loaded out;
  auto bytes = read_file_if_exists(persist_path(home));
  if (!bytes) {
    out.exists = true;
    out.readable = false;
    out.why = bytes.error().message;
    out.read_error = bytes.error();
    return out;
  }
  if (!bytes->has_value()) return out;
  out.exists = true;
  auto parsed = parse_persist_recs(**bytes);
  if (!parsed) {
    // The sessions it still names live on in tmux: they stay listed and reattachable,
    // and the file itself is kept (persistent.json.bad) when the list is next written.
    out.readable = false;
    out.damaged = true;
    out.why = parsed.error().message;
    out.records = readable_prefix(**bytes);
    return out;
  }
  out.records = std::move(*parsed);
  return out;
}

// The file as the daemon knows it: what it holds, less the removals it refused.
Loaded load_file(const DataHome& home) {
  Loaded out = read_file(home);
  say_damage(home, out);
  if (auto it = pending_removals().find(home.root); it != pending_removals().end()) {
    std::erase_if(out.records, [&](const PersistRec& r) { return it->second.count(r.id) > 0; });
  }
  return out;
}

// Before a change replaces a file that did not read, keep it for the user to look at.
Result<void> keep_unreadable(const DataHome& home, const Loaded& loaded) {
  if (!loaded.exists || loaded.readable) return {};
  const std::string path = persist_path(home);
  std::error_code ec;
  os::rename_path(path, path + ".bad", ec);
  if (ec) return file_error("rename", path, ec.value());
  return {};
}

// Writes the list; a success also makes the removals that waited for it. A file that
// cannot be read at all is no list to change: its records would be lost from view.
Result<void> save_loaded(const DataHome& home, const Loaded& loaded) {
  if (loaded.read_error) return *loaded.read_error;
  VORN_TRY(keep_unreadable(home, loaded));
  VORN_TRY(save_persist_recs(home, loaded.records));
  if (auto it = pending_removals().find(home.root); it != pending_removals().end()) {
    const std::set<std::string> made = std::move(it->second);
    pending_removals().erase(it);
    for (const std::string& id : made) {
      clear_record_loss(
          removal_key(home, id),
          fmt::format("the record of ended session {} is removed from {}", id, persist_path(home)));
    }
  }
  say_damage(home, read_file(home));
  return {};
}

}  // namespace

Result<std::vector<PersistRec>> parse_persist_recs(std::string_view bytes) {
  auto content = json::parse_content(bytes);
  if (!content) return Error::from_json(content.error().text());
  if (content->kind() != json::Kind::kArray) {
    return Error::from_json("invalid type: " + std::string("expected a sequence"));
  }
  std::vector<PersistRec> records;
  for (json::Content& element : content->as_seq()) {
    auto record = deserialize_content<PersistRec>(std::move(element));
    if (!record) return Error::from_json(record.error().text());
    if (!is_valid_tmux_name(record->tmux)) continue;
    record->cols = clamp_session_cols(record->cols);
    record->rows = clamp_session_rows(record->rows);
    records.push_back(std::move(*record));
  }
  return records;
}

std::string persist_recs_text(std::span<const PersistRec> records) {
  if (records.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += i == 0 ? "\n  {" : ",\n  {";
    const json::Value value = to_value(records[i]);
    bool first = true;
    for (const auto& entry : value.as_object()) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      json::write_string(out, entry.key);
      out += ": ";
      json::write_value(out, entry.value);
    }
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

std::optional<std::string> persist_damage_text(const DataHome& home, bool readable, bool damaged,
                                               std::size_t kept, std::string_view why) {
  const std::string path = persist_path(home);
  constexpr std::string_view kWayBack =
      "their shells run on in tmux on their hosts, and `vorn session open HOST --persist "
      "--name NAME` takes one back by its name";
  if (damaged) {
    const std::string which =
        kept == 0 ? std::string("the persistent sessions it names are")
                  : fmt::format("the persistent sessions it names after its first {} are", kept);
    return fmt::format(
        "{} is damaged ({}): {} lost to vorn; {}; the damaged file is kept as "
        "{}.bad at the next change",
        path, why, which, kWayBack, path);
  }
  if (!readable) {
    return fmt::format(
        "{} cannot be read ({}): the persistent sessions it names are not listed "
        "or reattached until it can be",
        path, why);
  }
  std::error_code ec;
  os::stat_path(path + ".bad", ec);
  if (ec) return std::nullopt;
  return fmt::format(
      "{}.bad is a damaged list of persistent sessions kept aside: those named "
      "only there are lost to vorn; {}; remove it once they are taken back or "
      "ended",
      path, kWayBack);
}

std::optional<std::string> persist_recs_damage(const DataHome& home) {
  std::lock_guard lock(persist_file_mutex());
  const Loaded loaded = read_file(home);
  say_damage(home, loaded);
  if (loaded.readable || loaded.damaged) {
    return persist_damage_text(home, loaded.readable, loaded.damaged, loaded.records.size(),
                               loaded.why);
  }
  return std::nullopt;
}

std::vector<PersistRec> load_persist_recs(const DataHome& home) {
  std::lock_guard lock(persist_file_mutex());
  return load_file(home).records;
}

std::optional<PersistRec> find_persist_rec(const DataHome& home, std::string_view key) {
  for (PersistRec& r : load_persist_recs(home)) {
    if (r.id == key || (r.name && *r.name == key)) return std::move(r);
  }
  return std::nullopt;
}

Result<void> save_persist_recs(const DataHome& home, std::span<const PersistRec> records) {
  VORN_TRY(create_private_subdir(home.sessions_dir()));
  return write_private_file(persist_path(home), persist_recs_text(records));
}

Result<void> remove_persist_rec(const DataHome& home, std::string_view id) {
  std::lock_guard lock(persist_file_mutex());
  Loaded loaded = load_file(home);
  const auto removed =
      std::erase_if(loaded.records, [&](const PersistRec& r) { return r.id == id; });
  if (removed == 0 && !pending_removals().contains(home.root)) return {};
  Result<void> saved = save_loaded(home, loaded);
  if (saved.ok() || removed == 0) return saved;
  // Left there, the record would list a session that has ended: it is left out of every
  // read from now on, and removed by the next write that lands.
  pending_removals()[home.root].insert(std::string(id));
  report_record_loss(removal_key(home, id),
                     fmt::format("the record of ended session {} could not be removed from {} "
                                 "({}); the daemon removes it once the file can be written",
                                 id, persist_path(home), saved.error().message));
  return saved;
}

Result<void> upsert_persist_rec(const DataHome& home, const PersistRec& record) {
  std::lock_guard lock(persist_file_mutex());
  Loaded loaded = load_file(home);
  std::erase_if(loaded.records, [&](const PersistRec& r) {
    return r.id == record.id || (record.name && r.name == record.name && r.host == record.host);
  });
  loaded.records.push_back(record);
  return save_loaded(home, loaded);
}

std::size_t write_pending_persist_changes(const DataHome& home, bool last) {
  std::lock_guard lock(persist_file_mutex());
  auto it = pending_removals().find(home.root);
  if (it == pending_removals().end()) return 0;
  if (save_loaded(home, load_file(home)).ok()) return 0;
  it = pending_removals().find(home.root);
  if (it == pending_removals().end()) return 0;
  if (!last) return it->second.size();
  const std::set<std::string> given_up = std::move(it->second);
  pending_removals().erase(it);
  for (const std::string& id : given_up) {
    clear_record_loss(removal_key(home, id),
                      fmt::format("the record of ended session {} was not removed from {} before "
                                  "the daemon stopped: a later daemon lists it; `vorn session "
                                  "close {}` removes it",
                                  id, persist_path(home), id));
  }
  return 0;
}

SessionInfo session_info_from_persist_rec(const PersistRec& r) {
  SessionInfo info;
  info.id = r.id;
  info.name = r.name;
  info.host = r.host;
  info.created_at = r.created_at;
  info.state = SessionState::kDisconnected;
  info.cols = r.cols;
  info.rows = r.rows;
  info.transcript = r.transcript;
  info.owner = r.owner;
  info.persistent = true;
  return info;
}

}  // namespace vorn
