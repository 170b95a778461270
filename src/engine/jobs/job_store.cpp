// The local job records: one pretty-printed JSON file per job in the home's `jobs`
// folder, written owner-only through a temporary file and a rename.

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/file_error.hpp"
#include "core/file_text.hpp"
#include "core/json/content.hpp"
#include "core/json/parse.hpp"
#include "core/json/pretty_writer.hpp"
#include "core/json/value.hpp"
#include "core/private_file.hpp"
#include "core/random_id.hpp"
#include "core/time.hpp"
#include "engine/jobs/jobs.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

// find_job_record gives this same error for an id of the wrong form and for one without a file, so
// a caller can't tell the two apart.
Error unknown_job(std::string_view id) {
  return Error(ErrorCode::kNotFound, fmt::format("unknown job '{}'", id),
               "run `vorn job list --all`");
}

// The id goes into the path as it stands, which is why the lookups and the delete below test it
// with is_job_id before they build a path.
std::string record_path(const DataHome& home, std::string_view id) {
  return fmt::format("{}/{}.json", home.jobs_dir(), id);
}

// Digits of a fixed width at `pos`; false when any is missing.
bool take_digits(std::string_view s, std::size_t& pos, int width, int& out) {
  // This one length test covers the whole loop, so s[pos++] needs no check of its own. On a
  // non-digit `pos` has already moved, so a caller must give up on false rather than try another
  // form from there.
  if (pos + static_cast<std::size_t>(width) > s.size()) return false;
  out = 0;
  for (int i = 0; i < width; ++i) {
    const char c = s[pos++];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Unlike take_digits, this leaves `pos` where it was when the character does not match.
bool take_char(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// An RFC 3339 date and time with any offset, as milliseconds since the epoch.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  std::size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!take_digits(s, p, 4, y) || !take_char(s, p, '-') || !take_digits(s, p, 2, mo) ||
      !take_char(s, p, '-') || !take_digits(s, p, 2, d)) {
    return std::nullopt;
  }
  // The standard's 'T' may be lower case, and a space is taken in its place too.
  if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
  ++p;
  if (!take_digits(s, p, 2, h) || !take_char(s, p, ':') || !take_digits(s, p, 2, mi) ||
      !take_char(s, p, ':') || !take_digits(s, p, 2, sec)) {
    return std::nullopt;
  }
  // A second of 60 is let through for leap seconds and runs on into the next minute: 23:59:60
  // comes out equal to 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::int64_t ms = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits past the third are read but dropped, not rounded: ".1239" gives 123 ms.
      if (digits < 3) ms = ms * 10 + (s[p] - '0');
      ++digits;
      ++p;
    }
    // A point must have at least one digit after it, so "12:00:00.Z" is refused.
    if (digits == 0) return std::nullopt;
    // Short fractions are scaled up to milliseconds: ".5" is read as 5, then becomes 50 and 500.
    for (; digits < 3; ++digits) ms *= 10;
  }
  std::int64_t offset_min = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!take_digits(s, p, 2, oh) || !take_char(s, p, ':') || !take_digits(s, p, 2, om)) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-05:30" is -330 minutes, not -300 + 30.
    offset_min = sign * (oh * 60 + om);
  } else {
    // A time without a zone is refused, since it names no single instant.
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  // The text holds local time, so the offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00
  // is 7200 - 120 * 60 = 0.
  const std::int64_t secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec - offset_min * 60;
  return secs * 1000 + ms;
}

}  // namespace

bool is_job_id(std::string_view id) {
  if (id.size() != 7 || id.front() != 'j') return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return kIdAlphabet.find(c) != std::string_view::npos; });
}

std::string now_rfc3339() { return local_rfc3339(std::chrono::system_clock::now()); }

// A record with no stored state counts as unfinished, which keeps prune_job_records away from it.
bool is_finished_state(const std::optional<std::string>& s) {
  return s && (*s == "exited" || *s == "killed" || *s == "lost");
}

// Keys are inserted in the order the file is to show them. An unset `pid` is written as null while
// the other unset optional fields are left out; deserialize reads both forms as unset.
std::string JobRecord::serialize() const {
  json::Object o;
  o.insert("id", id);
  o.insert("host", host);
  o.insert("command", command);
  if (name) o.insert("name", *name);
  if (cwd) o.insert("cwd", *cwd);
  o.insert("started_at", started_at);
  o.insert("remote_dir", remote_dir);
  o.insert("pid", pid ? json::Value(*pid) : json::Value(nullptr));
  if (pid_start) o.insert("pid_start", *pid_start);
  o.insert("sudo", sudo);
  if (last_state) o.insert("last_state", *last_state);
  if (exit_code) o.insert("exit_code", *exit_code);
  if (!secrets.empty()) {
    json::Array names;
    for (const std::string& name : secrets) names.push_back(json::Value(name));
    o.insert("secrets", json::Value(std::move(names)));
  }
  return json::to_pretty(json::Value(std::move(o)));
}

// Makes one pass over the object's entries and stops at the first bad one, then checks that the
// required keys were met. The error is plain text, which decode_job_record wraps with the job's id
// and path.
Result<JobRecord, std::string> JobRecord::deserialize(std::string_view bytes) {
  auto parsed = json::parse_content(bytes);
  if (!parsed.ok()) return parsed.error().text();
  const json::Content& c = *parsed;
  if (c.kind() != json::Kind::kObject) return std::string("invalid type: expected a job record");
  JobRecord r;
  std::vector<std::string_view> seen;
  // Runs parallel to kRequired: have[i] tells whether kRequired[i] was met, so the two arrays must
  // keep the same length and order.
  bool have[5] = {false, false, false, false, false};
  static constexpr std::string_view kRequired[5] = {"id", "host", "command", "started_at",
                                                    "remote_dir"};
  for (const json::ContentEntry& e : c.as_map()) {
    const std::string_view key = e.key;
    const json::Content& v = e.value;
    // Both helpers return the error text, or nothing on success. This one refuses null, while
    // want_opt_string takes null as an unset field.
    auto want_string = [&](std::string& out) -> std::optional<std::string> {
      if (v.kind() != json::Kind::kString) return fmt::format("invalid type for `{}`", key);
      out = v.as_string();
      return std::nullopt;
    };
    auto want_opt_string = [&](std::optional<std::string>& out) -> std::optional<std::string> {
      if (v.is_null()) return std::nullopt;
      if (v.kind() != json::Kind::kString) return fmt::format("invalid type for `{}`", key);
      out = v.as_string();
      return std::nullopt;
    };
    // A new field must be listed here as well as in the chain below, or it is skipped as unknown.
    static constexpr std::string_view kKnown[] = {
        "id",  "host",      "command", "name",       "cwd",       "started_at", "remote_dir",
        "pid", "pid_start", "sudo",    "last_state", "exit_code", "secrets"};
    // Unknown keys are passed over before the duplicate test, so a record with extra fields still
    // loads, even when such a key is repeated.
    if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) continue;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return fmt::format("duplicate field `{}`", key);
    }
    seen.push_back(key);
    std::optional<std::string> err;
    // The key is marked before its value is checked. That does no harm, because a value of the
    // wrong type ends the whole read through `err`.
    for (int i = 0; i < 5; ++i) have[i] = have[i] || key == kRequired[i];
    if (key == "id")
      err = want_string(r.id);
    else if (key == "host")
      err = want_string(r.host);
    else if (key == "command")
      err = want_string(r.command);
    else if (key == "started_at")
      err = want_string(r.started_at);
    else if (key == "remote_dir")
      err = want_string(r.remote_dir);
    else if (key == "name")
      err = want_opt_string(r.name);
    else if (key == "cwd")
      err = want_opt_string(r.cwd);
    else if (key == "pid_start")
      err = want_opt_string(r.pid_start);
    else if (key == "last_state")
      err = want_opt_string(r.last_state);
    else if (key == "sudo") {
      if (v.kind() != json::Kind::kBool)
        err = "invalid type for `sudo`";
      else
        r.sudo = v.as_bool();
    } else if (key == "pid") {
      if (v.is_null()) continue;
      // 4294967295 is the largest 32-bit unsigned value, so the cast below can't cut a larger
      // number down to some other process's id.
      if (v.kind() != json::Kind::kU64 || v.as_u64() > 4294967295u)
        err = "invalid value for `pid`";
      else
        r.pid = static_cast<std::uint32_t>(v.as_u64());
    } else if (key == "exit_code") {
      if (v.is_null()) continue;
      // The number may arrive as either integer kind, so both are taken; an unsigned one must not
      // exceed 9223372036854775807, the largest value the signed field can hold.
      if (v.kind() == json::Kind::kI64)
        r.exit_code = v.as_i64();
      else if (v.kind() == json::Kind::kU64 && v.as_u64() <= 9223372036854775807u)
        r.exit_code = static_cast<std::int64_t>(v.as_u64());
      else
        err = "invalid value for `exit_code`";
    } else if (key == "secrets") {
      if (v.is_null()) continue;
      if (v.kind() != json::Kind::kArray) {
        err = "invalid type for `secrets`";
      } else {
        for (const json::Content& name : v.as_seq()) {
          if (name.kind() != json::Kind::kString) {
            err = "invalid type for `secrets`";
            // This leaves only the loop over the names; `err` then fails the record, so a partly
            // filled list is not returned.
            break;
          }
          r.secrets.push_back(name.as_string());
        }
      }
    }
    if (err) return *err;
  }
  // Missing keys are reported in kRequired order, not file order: an empty object gives "missing
  // field `id`".
  for (int i = 0; i < 5; ++i) {
    if (!have[i]) return fmt::format("missing field `{}`", kRequired[i]);
  }
  return r;
}

// The 0 for an unreadable time looks the same as a job just started, so a caller that must tell
// them apart has to parse `started_at` itself, as prune_job_records does.
std::uint64_t JobRecord::age_secs() const {
  auto start = parse_rfc3339_ms(started_at);
  if (!start) return 0;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t diff_ms = now - *start;
  // Part seconds are dropped: 1999 ms is an age of 1. The test for a negative difference comes
  // before the cast, which would otherwise turn it into a huge age.
  return diff_ms <= 0 ? 0 : static_cast<std::uint64_t>(diff_ms / 1000);
}

// The file name is taken from the record's own id, the match that decode_job_record insists on
// when the file is read back.
Result<void> write_job_record(const DataHome& home, const JobRecord& record) {
  return write_private_file(record_path(home, record.id), record.serialize());
}

namespace {

// A record file that is there but does not read as a record: cut short by a crash or a
// full disk, or edited. It is named, never taken for a job that does not exist.
Error damaged_job_record(std::string_view id, const std::string& path, std::string_view why) {
  return make_error(ErrorCode::kIo, "the record of job '{}' ({}) is damaged: {}", id, path, why)
      .with_hint(fmt::format("what the job does on its host is unknown; `vorn job rm {}` removes "
                             "the record",
                             id));
}

// The record of `id` from its file's bytes; its id must be its file's, or later requests
// would go to another job's files.
Result<JobRecord> decode_job_record(std::string_view id, const std::string& path,
                                    std::string_view bytes) {
  auto r = JobRecord::deserialize(bytes);
  if (!r.ok()) return damaged_job_record(id, path, r.error());
  // A copy of one job's file under another job's name parses without error and is caught here.
  if (r->id != id) return damaged_job_record(id, path, fmt::format("it holds job '{}'", r->id));
  return std::move(r).value();
}

}  // namespace

Result<JobRecord> find_job_record(const DataHome& home, std::string_view id) {
  // The id names a file and, through the record, remote paths: only ids of the form
  // this system makes are looked up.
  if (!is_job_id(id)) return unknown_job(id);
  const std::string path = record_path(home, id);
  VORN_ASSIGN(auto bytes, read_file_if_exists(path));
  // An absent file is an empty result, not a read error, and is answered like an id that never
  // existed.
  if (!bytes) return unknown_job(id);
  return decode_job_record(id, path, *bytes);
}

bool job_record_damaged(const DataHome& home, std::string_view id) {
  if (!is_job_id(id)) return false;
  const std::string path = record_path(home, id);
  auto bytes = read_file_if_exists(path);
  // A file that can't be read gives false, because its content is not known to be bad. Only bytes
  // that were read and then refused by decode_job_record count as damage.
  return bytes.ok() && bytes->has_value() && !decode_job_record(id, path, **bytes).ok();
}

// One bad file does not fail the listing: it goes to `unreadable` with its error while the rest
// load. Only a failure to list the folder itself is returned as an error.
Result<JobRecords> load_job_records(const DataHome& home) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(home.jobs_dir(), ec);
  JobRecords out;
  if (ec == std::errc::no_such_file_or_directory) return out;  // no job started yet
  if (ec) return file_error("read", home.jobs_dir(), ec.value());
  // increment(ec) reports a failure through `ec` instead of throwing, and also turns the iterator
  // into the end one. The loop then stops by itself, and the check after it returns the error in
  // place of a partial list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    // Only the last extension counts, so a name such as "a.json.tmp" is passed over.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    const std::string id = name.substr(0, dot);
    // Only the names vorn gives its records: a file of the user's there is none of them.
    if (!is_job_id(id)) continue;
    const std::string path = it->path().string();
    auto bytes = read_file_if_exists(path);
    if (bytes.ok() && !bytes->has_value()) continue;  // removed meanwhile
    // Read failures and damaged contents are brought into one result here, so both are listed
    // under the id below.
    Result<JobRecord> r = bytes.ok() ? decode_job_record(id, path, **bytes)
                                     : Result<JobRecord>(std::move(bytes).error());
    if (r.ok()) {
      out.records.push_back(std::move(r).value());
    } else {
      out.unreadable.emplace_back(id, std::move(r).error());
    }
  }
  if (ec) return file_error("read", home.jobs_dir(), ec.value());
  // The times are compared as text, which is the order in time as long as the records share one
  // format and offset. Records with equal text keep the order the folder gave them.
  std::stable_sort(
      out.records.begin(), out.records.end(),
      [](const JobRecord& a, const JobRecord& b) { return a.started_at < b.started_at; });
  // These have no start time to go by; sorting by id makes the result independent of the folder's
  // order.
  std::sort(out.unreadable.begin(), out.unreadable.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void delete_job_record(const DataHome& home, std::string_view id) {
  if (!is_job_id(id)) return;
  std::error_code ec;
  // The error code is dropped, so the caller does not learn whether a file was removed.
  os::remove_file(record_path(home, id), ec);
}

// Works from the local records alone and does not ask the host. Zero days turns pruning off, and a
// folder that can't be listed leaves everything in place. Unreadable records are not looked at, so
// they stay until removed by id.
void prune_job_records(const DataHome& home, std::uint64_t days) {
  if (days == 0) return;
  auto records = load_job_records(home);
  if (!records.ok()) return;
  // Without the test a huge `days` would wrap in the multiplication and give a small cutoff,
  // deleting recent records.
  const std::uint64_t cutoff =
      days > UINT64_MAX / 86400 ? UINT64_MAX : days * 86400;  // no record is that old
  for (const JobRecord& r : records->records) {
    if (!is_finished_state(r.last_state)) continue;
    // Without a readable start there is no age to judge by, so the record is kept.
    if (!parse_rfc3339_ms(r.started_at)) continue;
    // Age runs from the job's start, not its end. With 7 days the cutoff is 604800 seconds: a
    // record of exactly that age stays, and one of 604801 goes.
    if (r.age_secs() > cutoff) delete_job_record(home, r.id);
  }
}

}  // namespace vorn
