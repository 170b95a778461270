// The record files of recoverable operations: one compact JSON object per operation,
// named by its id, in the home's `operations` folder.

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/file_error.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/reader.hpp"
#include "core/private_file.hpp"
#include "core/record_loss.hpp"
#include "engine/operations/operation_registry.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

constexpr std::size_t kMaxIdBytes = 80;

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool is_active_state(std::string_view state) { return state == "queued" || state == "running"; }

Result<std::string> OperationRegistry::record_path(const DataHome& home, std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes || !std::all_of(id.begin(), id.end(), is_id_byte)) {
    return Error::usage("operation id must be 1..80 letters, digits, '-' or '_'");
  }
  return fmt::format("{}/{}.json", home.operations_dir(), id);
}

Result<void> OperationRegistry::persist(const DataHome& home, const Record& record, bool synced) {
  VORN_ASSIGN(const std::string path, record_path(home, record.id));
  VORN_TRY(create_private_subdir(home.operations_dir()));
  std::string text;
  serialize_json(record, text);
  return synced ? write_private_file_synced(path, text) : write_private_file(path, text);
}

void OperationRegistry::settle(const DataHome& home, OperationEntry& entry) {
  Record& r = entry.record;
  const std::string path = record_path(home, r.id).value_or(r.id);
  Result<void> w = persist(home, r, true);
  if (w.ok()) {
    if (entry.unsaved) {
      entry.unsaved = false;
      clear_record_loss(path,
                        fmt::format("the record of operation '{}' ({}) is written", r.id, path));
    }
    return;
  }
  r.persistence_error = error_display_text(w.error());
  entry.unsaved = true;
  report_record_loss(path, fmt::format("the record of operation '{}' ({}) could not be written "
                                       "({}); the daemon holds it ({}) and writes it again until "
                                       "it lands",
                                       r.id, path, w.error().message, r.state));
}

Result<Record> OperationRegistry::load_record(const DataHome& home, std::string_view id) {
  VORN_ASSIGN(const std::string path, record_path(home, id));
  std::error_code ec;
  os::File file = os::File::open_read(path, ec);
  if (ec.value() == ENOENT) return make_error(ErrorCode::kNotFound, "operation '{}' not found", id);
  if (ec) return file_error("read", path, ec.value());
  const std::string text = file.read_all(ec);
  if (ec) return file_error("read", path, ec.value());

  json::Reader reader(text);
  auto parsed = deserialize_stream<Record>(reader);
  json::Result<void> end = parsed.ok() ? reader.expect_end() : json::Result<void>();
  if (!parsed.ok() || !end.ok()) {
    // Cut short by a crash or a full disk, or edited: nothing in it can be trusted, and
    // the id stays bound to it until the user takes it away.
    return make_error(ErrorCode::kIo, "the record of operation '{}' ({}) is damaged: {}", id, path,
                      parsed.ok() ? end.error().text() : parsed.error().text())
        .with_hint(fmt::format("what the operation did is unknown: check its host; remove {} "
                               "to use the id again",
                               path));
  }
  Record record = std::move(parsed).value();

  // Only ids without a live entry are read here: an active file was left by a daemon
  // that stopped before the final write. The task flushes "running" to disk before it
  // sends anything, so a file still "queued" proves that nothing ran. The converted
  // record is the answer even when its rewrite fails (a full disk): the file keeps
  // the old state and the next read converts it again and retries the rewrite.
  if (record.state == "queued") {
    record.state = "failed";
    record.error =
        Error(ErrorCode::kInternal, "daemon stopped before the command was sent; it did not run",
              "start it again under a new operation id");
    static_cast<void>(persist(home, record, true));
  } else if (record.state == "running") {
    record.state = "unknown";
    record.error =
        Error(ErrorCode::kRemote,
              "daemon stopped before the final result was recorded; command may have run",
              "inspect its effects; this operation will never be replayed");
    static_cast<void>(persist(home, record, true));
  }
  return record;
}

std::string OperationRegistry::fingerprint(const ExecParams& params) {
  std::string text;
  serialize_json(params, text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace vorn
