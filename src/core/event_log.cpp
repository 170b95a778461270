#include "core/event_log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/home.hpp"
#include "core/json/writer.hpp"
#include "core/private_file.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "os/current_process.hpp"

namespace vorn {
namespace {

// Another process holds events.lock for one append or rotation; one that keeps it this
// long is stuck, and every line (each request writes some) would wait behind it.
constexpr std::chrono::milliseconds kLockWait{1000};

std::atomic<EventLog*> g_event_log{nullptr};
std::once_flag g_event_log_once;
std::atomic<bool> g_last_words{false};

std::mutex g_lost_hook_mutex;
std::function<void(const std::string&)> g_lost_hook;  // under g_lost_hook_mutex

void tell_lost(const std::string& why) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_lost_hook_mutex);
    hook = g_lost_hook;
  }
  if (hook) hook(why);
}

json::Value lock_held_fields(const os::File& lock, const std::string& lock_path,
                             std::chrono::milliseconds waited) {
  json::Object fields;
  fields.insert("lock", lock_path);
  const std::optional<os::LockHolder> holder = os::flock_holder(lock);
  fields.insert("holder", holder ? json::Value(os::lock_holder_text(*holder)) : json::Value(nullptr));
  fields.insert("waited_ms", static_cast<std::uint64_t>(waited.count()));
  return json::Value(std::move(fields));
}

}  // namespace

EventLog::EventLog(std::string logs_dir, EventLogSettings settings, Clock clock)
    : dir_(std::move(logs_dir)), settings_(settings), clock_(std::move(clock)) {}

void EventLog::append(std::string_view event, json::Value fields) {
  std::optional<std::string> newly_lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!settings_.enabled) return;
    try {
      const bool was_lost = lost_.has_value();
      append_locked(event, fields);
      if (!was_lost && lost_) newly_lost = lost_;
    } catch (...) {
      // Logging never fails its caller: an allocation failure loses the line.
    }
  }
  // Outside the lock: the hook may write an event itself (the daemon's log does).
  if (newly_lost) tell_lost(*newly_lost);
}

std::optional<std::string> EventLog::lost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

void EventLog::note_written(bool written, int error) {
  if (written) {
    lost_.reset();
    return;
  }
  lost_ = fmt::format("{}/events.jsonl: {}", dir_, os_error_text(error != 0 ? error : EIO));
}

void EventLog::append_locked(std::string_view event, json::Value& fields) {
  json::Object line_object;
  line_object.insert("ts", local_rfc3339(clock_()));
  line_object.insert("pid", os::current_pid());
  line_object.insert("event", event);
  if (json::Object* own = fields.if_object()) {
    for (json::Object::Entry& entry : *own) {
      line_object.insert(std::move(entry.key), std::move(entry.value));
    }
  }
  std::string line;
  line.reserve(128);
  json::write_value(line, json::Value(std::move(line_object)));
  // A caller's text with bytes that are no UTF-8 would make the line unreadable JSON.
  if (!is_valid_utf8(line)) line = utf8_lossy(line);
  line += '\n';

  // Other processes append and rotate the same file. Each append holds the
  // rotation's lock shared while it checks that the name still holds the file it
  // has open and writes: a line never goes to a file another process has just
  // renamed to events.1.jsonl (or deleted), where it could be rotated out of
  // every file before anyone reads it.
  std::error_code ec;
  // A log that went while this process ends is not made again (begin_last_words).
  const bool only_existing = had_file_ && in_last_words();
  if (!lock_.is_open()) {
    if (only_existing) return;
    static_cast<void>(create_private_subdir(dir_));
    lock_ = os::File::open_read_write(dir_ + "/events.lock", ec);
  }
  bool locked = lock_.is_open() && take_lock(false);
  std::uint64_t size_now = 0;
  bool gone = !file_.is_open();
  if (!file_.is_open() || !name_holds_open_file(size_now, gone)) {
    if (only_existing && gone) {
      if (locked) lock_.unlock(ec);
      return;
    }
    open_file(!only_existing);
  } else if (size_now != size_) {
    size_ = size_now;  // another process wrote: its last line may be cut short
    check_end_ = true;
  }
  const std::uint64_t limit = std::max(settings_.max_bytes, kMinEventLogBytes);
  if (!only_existing && locked && size_ + line.size() > limit) {
    // Measure again under the exclusive lock, so that one crossing of the limit
    // rotates once. A failed change of the lock leaves none: the line goes on without.
    locked = take_lock(true);
    open_file();
    if (locked && size_ + line.size() > limit) rotate();
  }
  if (file_.is_open()) {
    // A line cut short (a full disk) would swallow this one: start a line of our own.
    if (check_end_ && os::ends_mid_line(file_, size_)) line.insert(line.begin(), '\n');
    file_.write_all(line, ec);
    check_end_ = static_cast<bool>(ec);
    if (!ec) size_ += line.size();
    note_written(!ec, ec.value());
  } else if (!only_existing) {
    note_written(false, open_errno_);
  }
  if (locked) lock_.unlock(ec);
}

bool EventLog::take_lock(bool exclusive) {
  std::error_code ec;
  const std::chrono::milliseconds wait = lock_stuck_ ? std::chrono::milliseconds(0) : kLockWait;
  const bool taken = lock_.lock_within(exclusive, wait, ec);
  if (taken) {
    lock_stuck_ = false;
  } else if (!ec && !lock_stuck_) {
    lock_stuck_ = true;
    // Told in this log itself, which the next line reaches without waiting again.
    json::Value fields = lock_held_fields(lock_, dir_ + "/events.lock", kLockWait);
    append_locked("lock_held", fields);
  }
  return taken;
}

bool EventLog::name_holds_open_file(std::uint64_t& size, bool& gone) const {
  std::error_code ec;
  // Where this process's lines go: a home moved away while the process ends still has
  // its log where it went, which a look at the path would miss.
  const os::FileInfo now = os::stat_for_writing(dir_ + "/events.jsonl", ec);
  size = now.size;
  gone = ec == std::errc::no_such_file_or_directory;
  return !ec && now.same_file(file_info_);
}

void EventLog::open_now() {
  if (!settings_.enabled) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  if (!lock_.is_open()) {
    static_cast<void>(create_private_subdir(dir_));
    lock_ = os::File::open_read_write(dir_ + "/events.lock", ec);
  }
  if (!file_.is_open()) open_file();
  if (!file_.is_open()) note_written(false, open_errno_);
}

void EventLog::open_file(bool create) {
  if (create) static_cast<void>(create_private_subdir(dir_));
  std::error_code ec;
  // Created 0600 when new; an existing file keeps its mode.
  const std::string path = dir_ + "/events.jsonl";
  file_ = create ? os::File::open_append_readable(path, ec)
                 : os::File::open_existing_append_readable(path, ec);
  size_ = 0;
  file_info_ = {};
  check_end_ = true;
  open_errno_ = ec.value();
  if (ec) return;
  os::FileInfo info = file_.info(ec);
  if (ec) return;
  size_ = info.size;
  file_info_ = info;
  had_file_ = true;
}

void EventLog::rotate() {
  file_ = os::File();
  std::error_code ignored;
  const auto numbered = [this](std::uint64_t n) {
    return fmt::format("{}/events.{}.jsonl", dir_, n);
  };
  const std::string current = dir_ + "/events.jsonl";
  if (settings_.keep > 0) {
    os::remove_file(numbered(settings_.keep), ignored);
    for (std::uint64_t n = settings_.keep - 1; n >= 1; --n) {
      os::rename_path(numbered(n), numbered(n + 1), ignored);
    }
    os::rename_path(current, numbered(1), ignored);
  } else {
    os::remove_file(current, ignored);
  }
  open_file();
}

std::uint64_t event_log_bytes(std::uint64_t max_mb) {
  constexpr std::uint64_t kMib = 1024 * 1024;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return max_mb > kMax / kMib ? kMax : max_mb * kMib;
}

void init_event_log(const DataHome& home, std::uint64_t max_bytes, std::uint64_t keep,
                    bool enabled) {
  std::call_once(g_event_log_once, [&] {
    // Never destroyed: appends may come from any thread until the process ends.
    auto* log = new EventLog(home.logs_dir(), EventLogSettings{max_bytes, keep, enabled});
    log->open_now();
    g_event_log.store(log, std::memory_order_release);
  });
}

void begin_last_words() { g_last_words.store(true, std::memory_order_release); }

bool in_last_words() { return g_last_words.load(std::memory_order_acquire); }

void note_lock_held(const os::File& lock, const std::string& lock_path,
                    std::chrono::milliseconds waited) {
  append_event("lock_held", lock_held_fields(lock, lock_path, waited));
}

void append_event(std::string_view event, json::Value fields) {
  if (EventLog* log = g_event_log.load(std::memory_order_acquire)) {
    log->append(event, std::move(fields));
  }
}

std::optional<std::string> event_log_lost() {
  if (EventLog* log = g_event_log.load(std::memory_order_acquire)) return log->lost();
  return std::nullopt;
}

void on_event_log_lost(std::function<void(const std::string&)> hook) {
  {
    std::lock_guard<std::mutex> lock(g_lost_hook_mutex);
    g_lost_hook = std::move(hook);
  }
  if (std::optional<std::string> why = event_log_lost()) tell_lost(*why);
}

}  // namespace vorn
