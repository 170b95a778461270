#include "engine/session/persist_records.hpp"

#include <mutex>

#include "core/file_error.hpp"
#include "core/file_text.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/parse.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/private_file.hpp"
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

// What the file on disk holds: none when there is no file; `readable` false when it
// exists but cannot be read or parsed.
struct Loaded {
  std::vector<PersistRec> records;
  bool exists = false;
  bool readable = true;
};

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

Loaded load_file(const DataHome& home) {
  Loaded out;
  auto bytes = read_file_if_exists(persist_path(home));
  if (!bytes) {
    out.exists = true;
    out.readable = false;
    return out;
  }
  if (!bytes->has_value()) return out;
  out.exists = true;
  auto parsed = parse_persist_recs(**bytes);
  if (!parsed) {
    // The sessions it still names live on in tmux: they stay listed and reattachable,
    // and the file itself is kept (persistent.json.bad) when the list is next written.
    out.readable = false;
    out.records = readable_prefix(**bytes);
    return out;
  }
  out.records = std::move(*parsed);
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

std::vector<PersistRec> load_persist_recs(const DataHome& home) { return load_file(home).records; }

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
  if (removed == 0) return {};
  VORN_TRY(keep_unreadable(home, loaded));
  return save_persist_recs(home, loaded.records);
}

Result<void> upsert_persist_rec(const DataHome& home, const PersistRec& record) {
  std::lock_guard lock(persist_file_mutex());
  Loaded loaded = load_file(home);
  std::erase_if(loaded.records, [&](const PersistRec& r) {
    return r.id == record.id || (record.name && r.name == record.name && r.host == record.host);
  });
  loaded.records.push_back(record);
  VORN_TRY(keep_unreadable(home, loaded));
  return save_persist_recs(home, loaded.records);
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
