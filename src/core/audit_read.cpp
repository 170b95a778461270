// Reading the audit log back: the JSON form of one line, and the files' lines from the
// newest to the oldest.

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "core/audit_log.hpp"
#include "core/file_error.hpp"
#include "core/home.hpp"
#include "core/json/describe.hpp"
#include "core/json/reader.hpp"
#include "core/json/stream_read.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

// Reads one field's value (never null) into the record.
using FieldRead = json::Result<void> (*)(json::Reader& r, AuditRecord& rec);

template <auto M>
json::Result<void> read_text(json::Reader& r, AuditRecord& rec) {
  VORN_ASSIGN(rec.*M, json::read_str(r));
  return {};
}

json::Result<void> read_exit_code(json::Reader& r, AuditRecord& rec) {
  VORN_ASSIGN(rec.exit_code, json::read_int(r, "i64"));
  return {};
}

json::Result<void> read_duration(json::Reader& r, AuditRecord& rec) {
  VORN_ASSIGN(rec.duration_ms,
              json::read_uint(r, std::numeric_limits<std::uint64_t>::max(), "u64"));
  return {};
}

json::Result<void> read_ok(json::Reader& r, AuditRecord& rec) {
  VORN_ASSIGN(rec.ok, json::read_boolean(r));
  return {};
}

json::Result<void> read_client_pid(json::Reader& r, AuditRecord& rec) {
  VORN_ASSIGN(std::uint64_t pid,
              json::read_uint(r, std::numeric_limits<std::uint32_t>::max(), "u32"));
  rec.client_pid = static_cast<std::uint32_t>(pid);
  return {};
}

struct Field {
  std::string_view name;
  FieldRead read;
  bool required;
};

// In the order of the record, which is also the order of the array form.
constexpr std::array<Field, 11> kFields = {{
    {"ts", read_text<&AuditRecord::ts>, true},
    {"action", read_text<&AuditRecord::action>, true},
    {"host", read_text<&AuditRecord::host>, false},
    {"command", read_text<&AuditRecord::command>, false},
    {"target", read_text<&AuditRecord::target>, false},
    {"exit_code", read_exit_code, false},
    {"duration_ms", read_duration, false},
    {"ok", read_ok, true},
    {"error", read_text<&AuditRecord::error>, false},
    {"client_pid", read_client_pid, false},
    {"client_cwd", read_text<&AuditRecord::client_cwd>, false},
}};
constexpr std::string_view kArrayExpectation = "struct AuditRecord with 11 elements";

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].name == key) return i;
  }
  return std::nullopt;
}

// An optional field may be null (absent).
json::Result<void> read_field(json::Reader& r, std::size_t index, AuditRecord& rec) {
  const Field& f = kFields[index];
  if (!f.required) {
    VORN_ASSIGN(bool null, json::read_null(r));
    if (null) return {};
  }
  return f.read(r, rec);
}

json::Result<AuditRecord> read_object(json::Reader& r) {
  VORN_TRY(r.enter());
  AuditRecord rec;
  std::array<bool, kFields.size()> seen{};
  std::string scratch;
  for (bool first = true;; first = false) {
    VORN_ASSIGN(bool more, r.map_has_next_key(first));
    if (!more) break;
    VORN_ASSIGN(std::string_view key, r.read_string(scratch));
    std::optional<std::size_t> index = field_index(key);
    VORN_TRY(r.expect_colon());
    if (!index) {
      VORN_TRY(r.skip_value());
      continue;
    }
    if (seen[*index]) return r.fix(json::duplicate_field(kFields[*index].name));
    seen[*index] = true;
    VORN_TRY(read_field(r, *index, rec));
  }
  VORN_TRY(r.expect_map_end());
  r.leave();
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].required && !seen[i]) return r.fix(json::missing_field(kFields[i].name));
  }
  return rec;
}

json::Result<AuditRecord> read_array(json::Reader& r) {
  VORN_TRY(r.enter());
  AuditRecord rec;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    VORN_ASSIGN(bool more, r.seq_has_next(i == 0));
    if (!more) return r.fix(json::invalid_length(i, kArrayExpectation));
    VORN_TRY(read_field(r, i, rec));
  }
  VORN_TRY(r.expect_seq_end());
  r.leave();
  return rec;
}

constexpr std::uint64_t kBlockBytes = 64 * 1024;

// A file's lines from the last to the first. The LF that ends the file makes no empty
// last line; a line ended by an LF loses one CR before it; a line may span blocks.
class ReverseLines {
 public:
  ReverseLines(os::File& file, std::uint64_t size)
      : file_(file), unread_(size), block_(kBlockBytes), finished_(size == 0) {}

  /// The next line towards the start; none at the start or when a read failed (the
  /// line being collected is then dropped, and failed() tells it).
  std::optional<std::string> next() {
    if (finished_) return std::nullopt;
    std::string line;
    for (;;) {
      if (filled_ == 0) {
        if (unread_ == 0) {
          finished_ = true;
          return finish(std::move(line), lf_follows_);
        }
        if (!read_block()) return std::nullopt;
        continue;
      }
      if (const char* lf = last_lf()) {
        const auto at = static_cast<std::size_t>(lf - block_.data());
        line.insert(0, block_.data() + at + 1, filled_ - at - 1);
        filled_ = at;
        const bool ended_by_lf = lf_follows_;
        lf_follows_ = true;
        return finish(std::move(line), ended_by_lf);
      }
      line.insert(0, block_.data(), filled_);
      filled_ = 0;
    }
  }

  const char* last_lf() const {
    for (std::size_t i = filled_; i-- > 0;) {
      if (block_[i] == '\n') return block_.data() + i;
    }
    return nullptr;
  }

  /// The errno of a read that failed (EIO for a file that shrank meanwhile); 0 if none.
  int failed() const { return failed_; }

 private:
  bool read_block() {
    const std::uint64_t len = std::min(unread_, kBlockBytes);
    std::error_code ec;
    if (file_.read_at(unread_ - len, block_.data(), len, ec) != len || ec) {
      finished_ = true;
      failed_ = ec ? ec.value() : EIO;
      return false;
    }
    unread_ -= len;
    filled_ = len;
    if (first_block_) {
      first_block_ = false;
      if (block_[filled_ - 1] == '\n') {
        --filled_;
        lf_follows_ = true;
      }
    }
    return true;
  }

  static std::string finish(std::string line, bool ended_by_lf) {
    if (ended_by_lf && !line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  os::File& file_;
  std::uint64_t unread_;  // bytes from the start of the file not yet read into block_
  std::vector<char> block_;
  std::size_t filled_ = 0;
  bool first_block_ = true;
  bool lf_follows_ = false;  // an LF follows the line being collected
  bool finished_;
  int failed_ = 0;
};

}  // namespace

json::Result<AuditRecord> parse_audit_line(std::string_view line) {
  json::Reader r(line);
  const int c = r.skip_whitespace();
  json::Result<AuditRecord> rec =
      c == '{'   ? read_object(r)
      : c == '[' ? read_array(r)
                 : json::Result<AuditRecord>(r.peek_invalid_type("struct AuditRecord"));
  if (!rec.ok()) return rec;
  VORN_TRY(r.expect_end());
  return rec;
}

Result<std::vector<AuditRecord>> read_audit_records(const DataHome& home, std::uint64_t tail,
                                                    const std::optional<std::string>& host) {
  std::vector<AuditRecord> newest_first;
  if (tail == 0) return newest_first;
  try {
    for (const std::string& path : {home.audit_log_path(), home.audit_log_rotated_path()}) {
      std::error_code ec;
      os::File file = os::File::open_read(path, ec);
      // A generation not made yet has no records; one that is there but cannot be read
      // is no empty log.
      if (ec.value() == ENOENT) continue;
      if (ec) return file_error("read", path, ec.value());
      os::FileInfo info = file.info(ec);
      if (ec) return file_error("read", path, ec.value());
      ReverseLines lines(file, info.size);
      while (std::optional<std::string> line = lines.next()) {
        json::Result<AuditRecord> rec = parse_audit_line(*line);
        if (!rec.ok()) continue;
        if (host && rec->host != *host) continue;
        newest_first.push_back(std::move(rec).value());
        if (newest_first.size() == tail) {
          std::reverse(newest_first.begin(), newest_first.end());
          return newest_first;
        }
      }
      if (lines.failed() != 0) return file_error("read", path, lines.failed());
    }
  } catch (...) {
    // An allocation failure ends the reading; what was read is returned.
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace vorn
