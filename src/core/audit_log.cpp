#include "core/audit_log.hpp"

#include <mutex>

#include <fmt/format.h>
#include <string>

#include "core/event_log.hpp"
#include "core/file_error.hpp"
#include "core/home.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

// Appenders of one process queue here; the flock then orders them against others.
std::mutex g_audit_mutex;
// Another process holds audit.lock for one write; one that keeps it this long is stuck
// (stopped, or hung on its disk), and every request would wait behind it. After the
// wait the line is written without the lock, as are later ones, which ask for it once
// and do not wait again until they have had it (under g_audit_mutex).
constexpr std::chrono::milliseconds kLockWait{1000};
bool g_lock_stuck = false;
// The audit log this process has written to (under g_audit_mutex): once it ends, that
// log is not made again if it went (begin_last_words).
std::string g_audited_path;

}  // namespace

AuditRecord::AuditRecord(std::string action_name, std::chrono::system_clock::time_point now)
    : ts(local_rfc3339(now)), action(std::move(action_name)) {}

json::Value to_value(const AuditRecord& r) {
  json::Object o;
  o.insert("ts", r.ts);
  o.insert("action", r.action);
  if (r.host) o.insert("host", *r.host);
  if (r.command) o.insert("command", *r.command);
  if (r.target) o.insert("target", *r.target);
  if (r.exit_code) o.insert("exit_code", *r.exit_code);
  if (r.duration_ms) o.insert("duration_ms", *r.duration_ms);
  o.insert("ok", r.ok);
  if (r.error) o.insert("error", *r.error);
  if (r.client_pid) o.insert("client_pid", *r.client_pid);
  if (r.client_cwd) o.insert("client_cwd", *r.client_cwd);
  return json::Value(std::move(o));
}

std::string AuditRecord::to_json() const {
  std::string out = json::to_compact(to_value(*this));
  // Texts may hold bytes that are no UTF-8 (a folder name, a command line): such a line
  // would be refused by the reader and the record lost to it. The replacement keeps the
  // JSON intact, since the writer's own bytes are all ASCII.
  if (!is_valid_utf8(out)) out = utf8_lossy(out);
  return out;
}

Result<void> check_audit_log_writable(const DataHome& home) {
  const std::string path = home.audit_log_path();
  std::error_code ec;
  os::File file = os::File::open_append(path, ec);
  if (!ec) return ok_result();
  Error e = file_error("cannot write the audit log", path, ec.value());
  e.message += "; the request was not run";
  // vorn runs nothing it could not record, so the way on is to make the log writable.
  e.hint = e.hint ? *e.hint + ", then run the command again"
                  : fmt::format("make {} writable, then run the command again", path);
  return e;
}

void append_audit_record(const DataHome& home, const AuditRecord& record) {
  try {
    std::string line = record.to_json();
    line += '\n';
    const std::string path = home.audit_log_path();
    std::lock_guard<std::mutex> in_process(g_audit_mutex);
    const bool only_existing = in_last_words() && g_audited_path == path;
    std::error_code ec;
    os::File lock = only_existing ? os::File::open_existing_read_write(home.audit_lock_path(), ec)
                                  : os::File::open_read_write(home.audit_lock_path(), ec);
    if (ec && only_existing) return;
    // Without the lock, the mutex still orders this process.
    bool locked = false;
    if (!ec) {
      locked = lock.lock_within(true, g_lock_stuck ? std::chrono::milliseconds(0) : kLockWait, ec);
      if (!locked && !ec && !g_lock_stuck) {
        g_lock_stuck = true;
        note_lock_held(lock, home.audit_lock_path(), kLockWait);
      }
      if (locked) g_lock_stuck = false;
    }

    // The size before this line decides: the line that finds the log past the limit
    // is the first line of the new generation. Only under the lock: two processes
    // rotating at once would put the old generation out of both files.
    os::FileInfo info = os::stat_for_writing(path, ec);  // the file the rename would move
    if (!ec && locked && !only_existing && info.size > kAuditLogRotateBytes) {
      os::rename_path(path, home.audit_log_rotated_path(), ec);
    }
    os::File file = only_existing ? os::File::open_existing_append_readable(path, ec)
                                  : os::File::open_append_readable(path, ec);
    if (ec) return;
    g_audited_path = path;
    // A line cut short (a full disk, a crash) must not swallow this record: it
    // starts a line of its own, and a failed write is taken back whole, which the
    // exclusive lock makes safe (nobody else wrote since).
    const os::FileInfo before = file.info(ec);
    if (ec) return;
    if (os::ends_mid_line(file, before.size)) line.insert(line.begin(), '\n');
    file.write_all(line, ec);
    if (ec && locked) file.truncate(before.size, ec);
  } catch (...) {
    // Auditing never fails a request: an allocation failure loses the record.
  }
}

}  // namespace vorn
