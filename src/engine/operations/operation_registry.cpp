/*
 * Keeps the map of operations this process started and answers requests about them, from memory
 * while an entry exists and from the record file otherwise. start binds an id by writing its file,
 * then adds the entry and spawns run_operation, which shares that entry and changes its record
 * under record_mutex. status is the common read path: wait polls it, read_output finds the capture
 * file through it, and list calls it for each id. Cancelling and closing collect shared pointers
 * under the locks and act on them afterwards. Finished entries stay in the map until a later start
 * sweeps out those whose files are written.
 */
#include "engine/operations/operation_registry.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/error_json.hpp"
#include "core/file_error.hpp"
#include "core/record_loss.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "engine/exec/exec_wrappers.hpp"
#include "os/file.hpp"
#include "store/host_rules.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLongestWait{90};
constexpr std::chrono::milliseconds kWaitPoll{100};
constexpr std::uint64_t kMaxReadBytes = 1048576;
// The longest UTF-8 character has 4 bytes, so a read of this size that starts on a boundary with
// enough bytes left holds at least one whole character and next_offset advances.
constexpr std::uint64_t kMinReadBytes = 4;
// Bounds both the directory entries examined and the ids gathered by list.
constexpr std::size_t kMaxListed = 1000;

// UTC with nanoseconds: texts of one width, so byte order is time order.
std::string now_rfc3339() {
  const Instant now = now_instant();
  std::string text = format_rfc3339_secs(now.secs, 0).value_or("1970-01-01T00:00:00+00:00");
  // The offset "+00:00" is the last 6 characters, so the fraction goes right before it: with 5
  // nanoseconds, "…T00:00:00+00:00" becomes "…T00:00:00.000000005+00:00".
  text.insert(text.size() - 6, fmt::format(".{:09}", now.nanos));
  return text;
}

// How many bytes at the end of `bytes` begin a character that the end cut off (0 when
// the bytes are UTF-8); none when they are not UTF-8 for any other reason.
std::optional<std::size_t> cut_character_bytes(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Steps back over at most 3 continuation bytes to reach the lead byte of the last character. For
  // "a" E2 82 it stops after 82, leaving the lead at index 1: have is 2, need is 3, "a" before it
  // is valid, and the answer is 2.
  std::size_t lead = bytes.size();
  while (lead > 0 && bytes.size() - lead < 3 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
  // Continuation bytes alone, with no lead before them: the text starts inside a character.
  if (lead == 0) return std::nullopt;
  --lead;
  const std::size_t have = bytes.size() - lead;
  const unsigned char b = byte(lead);
  const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  // A byte that cannot lead a longer character gives need 0 and ends here too, as does a last
  // character that has all its bytes and is still invalid.
  if (need <= have || !is_valid_utf8(bytes.substr(0, lead))) return std::nullopt;
  // Complete it both ways (some leads limit the second byte from below, some from above).
  for (char fill : {'\x80', '\xBF'}) {
    // After E0 the second byte must be at least A0, so only the BF fill passes; after ED it must
    // be at most 9F, so only 80 does. If neither passes, the bytes already present are wrong, not
    // merely cut off.
    std::string probe(bytes.substr(lead));
    probe.append(need - have, fill);
    if (is_valid_utf8(probe)) return have;
  }
  return std::nullopt;
}

json::Value summary_of(const Record& r) {
  json::Object o;
  o.insert("id", r.id);
  o.insert("state", r.state);
  o.insert("created_at", r.created_at);
  json::Array hosts;
  for (const auto& [alias, progress] : r.hosts) hosts.emplace_back(alias);
  o.insert("hosts", json::Value(std::move(hosts)));
  o.insert("error", r.error ? to_value(*r.error) : json::Value(nullptr));
  o.insert("persistence_error",
           r.persistence_error ? json::Value(*r.persistence_error) : json::Value(nullptr));
  if (r.unsaved) o.insert("unsaved", true);
  return json::Value(std::move(o));
}

// Carries no created_at, which is why list keeps the time beside the value and sorts these last.
json::Value unreadable_summary(std::string_view id, const Error& e) {
  json::Object o;
  o.insert("id", std::string(id));
  o.insert("state", "unreadable");
  o.insert("error", to_value(e));
  return json::Value(std::move(o));
}

}  // namespace

Record OperationEntry::snapshot() {
  Record copy;
  {
    std::lock_guard lock(record_mutex);
    copy = record;
    copy.unsaved = unsaved;
    if (!is_active_state(copy.state)) return copy;
    // Live progress overrides the stored hosts alias by alias; a host absent from it keeps what
    // the record says. The live lock is taken inside the record lock, in the order the header
    // sets.
    for (auto& [alias, progress] : live->progress()) copy.hosts[alias] = std::move(progress);
    // The task marks its record running before any host has its turn: one whose hosts
    // all still wait for theirs is shown as queued. Its file says running all the same,
    // since a host may get its turn and send before the next write: after a crash it
    // reads as a command that may have run.
    if (copy.state == "running" && !live->admitted()) copy.state = "queued";
  }
  return copy;
}

OperationRegistry::OperationRegistry(DataHome home, std::uint64_t limit, asio::any_io_executor ex)
    : home_(std::move(home)), limit_(limit), ex_(std::move(ex)) {}

Result<Record> OperationRegistry::start(std::shared_ptr<OperationExecutor> engine, std::string id,
                                        ExecParams params) {
  VORN_ASSIGN(const std::string path, record_path(home_, id));
  // Names are spliced into the remote command line: refuse a bad one before the id
  // is bound to this request for good.
  VORN_TRY(check_env_names(params.env, params.env_secrets));
  const std::string fp = fingerprint(params);

  // Held from the lookup until the entry is in the map, so two starts with one id cannot both find
  // it free.
  std::unique_lock lock(entries_mutex_);
  auto same_request = [&](const Record& r) -> Result<Record> {
    if (r.fingerprint == fp) return r;
    return Error(ErrorCode::kAlreadyExists, "operation id already belongs to a different request");
  };
  // The map comes before the file: load_record takes an active file for one left by a stopped
  // daemon and would rewrite a running operation's record as "unknown".
  if (auto it = entries_.find(id); it != entries_.end())
    return same_request(it->second->snapshot());
  std::error_code ec;
  os::stat_path(path, ec);
  if (!ec) {
    VORN_ASSIGN(Record existing, load_record(home_, id));
    return same_request(existing);
  }

  // The next record write: those whose files lack them are tried again first. An
  // entry whose file still lacks it stays, answered from memory, and counts no more
  // against the limit than a finished one does.
  write_unsaved_locked(false);
  std::size_t active = 0;
  // Drops finished entries whose files are written and counts the active ones in the same pass.
  // Each record lock ends with its predicate call, before the entry is removed.
  std::erase_if(entries_, [&](const auto& item) {
    std::lock_guard record_lock(item.second->record_mutex);
    if (is_active_state(item.second->record.state)) {
      ++active;
      return false;
    }
    return !item.second->unsaved;
  });
  if (active >= limit_) {
    return Error(ErrorCode::kBusy, "too many active operations; command was not sent");
  }

  // Hosts are resolved and checked before anything is written, so a request refused here leaves
  // the id free.
  VORN_ASSIGN(std::vector<Host> hosts, HostStore(home_).select(params.host));
  Record record;
  for (const Host& h : hosts) {
    VORN_TRY(ensure_supported_config(h));
    record.hosts[h.alias] = Progress{"not_started", std::nullopt, std::nullopt};
  }
  record.id = id;
  record.state = "queued";
  record.created_at = now_rfc3339();
  record.fingerprint = fp;
  if (Result<void> saved = persist(home_, record, true); !saved.ok()) {
    // A record that may stand (its folder sync failed) but is not the operation's: left
    // there, it would bind the id to a command that was never sent.
    std::error_code ignored;
    os::remove_file(path, ignored);
    return std::move(saved).error();
  }

  // The entry exists only once the "queued" file is on disk, so the task never runs for an id that
  // was not recorded.
  auto entry = std::make_shared<OperationEntry>();
  entry->record = record;
  entries_[id] = entry;
  lock.unlock();

  // The task owns shared pointers to the registry and the entry, so both outlive the caller;
  // shared_from_this needs the registry itself to be held by a shared_ptr.
  asio::co_spawn(ex_,
                 run_operation(std::move(engine), shared_from_this(), std::move(entry),
                               std::move(params), Clock::now()),
                 asio::detached);
  // The local copy is returned because the task may already be changing entry->record.
  return record;
}

// Needs entries_mutex_ held by the caller, so that no start can bind the id between the miss in
// the map and the read of its file.
Result<Record> OperationRegistry::status_locked(std::string_view id) {
  if (auto it = entries_.find(std::string(id)); it != entries_.end()) return it->second->snapshot();
  return load_record(home_, id);
}

Result<Record> OperationRegistry::status(std::string_view id) {
  // A malformed id is refused before the lock, without waiting behind a start that is writing
  // files.
  VORN_TRY(record_path(home_, id));
  std::lock_guard lock(entries_mutex_);
  return status_locked(id);
}

asio::awaitable<Result<Record>> OperationRegistry::wait(std::string id,
                                                        std::chrono::nanoseconds timeout) {
  // Cancellation then arrives as the timer's error code below instead of an exception from the
  // next co_await, so the caller still gets a status.
  co_await asio::this_coro::throw_if_cancelled(false);
  const Clock::time_point deadline =
      Clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestWait);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Result<Record> r = status(id);
    // The status is read before the deadline is tested, so a zero timeout still gives one answer.
    // The sleep is not shortened to the deadline: a 250 ms timeout is polled at about 0, 100, 200
    // and 300 ms and returns at the last.
    if (!r.ok() || !is_active_state(r->state) || Clock::now() >= deadline) co_return r;
    timer.expires_after(kWaitPoll);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return status(id);  // the caller gave up: answer with what stands now
  }
}

Result<json::Value> OperationRegistry::read_output(std::string_view id,
                                                   const std::optional<std::string>& host,
                                                   std::string_view stream, std::uint64_t offset,
                                                   std::uint64_t limit) {
  if (stream != "stdout" && stream != "stderr") {
    return Error::usage("stream must be stdout or stderr");
  }
  VORN_ASSIGN(const Record record, status(id));
  std::string alias;
  if (host) {
    alias = *host;
  } else if (record.hosts.size() == 1) {
    alias = record.hosts.begin()->first;
  } else {
    return Error::usage("multi-host operation: specify --host");
  }
  auto found = record.hosts.find(alias);
  if (found == record.hosts.end()) {
    return Error(ErrorCode::kNotFound, "host does not belong to this operation");
  }
  const std::optional<std::string>& path =
      stream == "stdout" ? found->second.stdout_path : found->second.stderr_path;

  // A host with no capture path yields empty text and next_offset equal to offset.
  std::string text;
  if (path) {
    std::error_code ec;
    os::File file = os::File::open_read(*path, ec);
    if (ec.value() == ENOENT) {
      return Error(ErrorCode::kNotFound, "captured output expired or is unavailable",
                   "inspect operation status for its preview/capture_error and "
                   "outputs_retention_hours for file retention");
    }
    if (ec) return file_error("read", *path, ec.value());
    const std::uint64_t length = file.info(ec).size;
    if (ec) return file_error("read", *path, ec.value());
    if (offset > length) return Error::usage("offset is beyond the captured output");
    // Limits 0 to 4 all read 4 bytes, and 2000000 is cut to 1048576.
    const std::uint64_t want = limit < 5 ? kMinReadBytes : std::min(limit, kMaxReadBytes);
    // The check above keeps length - offset from wrapping; an offset equal to length reads nothing
    // and gives empty text.
    std::string bytes(static_cast<std::size_t>(std::min(want, length - offset)), '\0');
    bytes.resize(file.read_at(offset, bytes.data(), bytes.size(), ec));
    if (ec) return file_error("read", *path, ec.value());
    const std::optional<std::size_t> cut = cut_character_bytes(bytes);
    if (!cut) {
      return Error::usage(
          "offset is not a UTF-8 boundary; use next_offset from the preceding read");
    }
    // Leaves a cut character for the next read: 10 bytes ending in 2 bytes of a 3-byte character
    // give 8 bytes of text, and next_offset moves by 8 to that character's lead.
    bytes.resize(bytes.size() - *cut);
    text = std::move(bytes);
  }
  const std::uint64_t next_offset = offset + text.size();
  json::Object o;
  o.insert("id", std::string(id));
  o.insert("host", alias);
  o.insert("stream", std::string(stream));
  o.insert("text", std::move(text));
  o.insert("next_offset", next_offset);
  // Taken before the file was opened, so it can be older than the text beside it.
  o.insert("state", record.state);
  return json::Value(std::move(o));
}

asio::awaitable<Result<Record>> OperationRegistry::cancel(std::string id) {
  auto self = shared_from_this();
  std::shared_ptr<OperationLive> live;
  auto find = [&]() -> Result<Record> {
    VORN_TRY(record_path(home_, id));
    {
      std::lock_guard lock(entries_mutex_);
      if (auto it = entries_.find(id); it != entries_.end()) {
        std::lock_guard record_lock(it->second->record_mutex);
        // Stays null for a finished or unknown operation, and then no flag is raised.
        if (is_active_state(it->second->record.state)) live = it->second->live;
      }
    }
    // status takes entries_mutex_ again, and std::mutex is not recursive, so the scope above must
    // have ended.
    return status(id);
  };
  Result<Record> answer = co_await run_blocking(find);
  // The answer was read before the flag goes up, so it can still say "running"; the effect shows
  // in a later status.
  if (live) live->cancel();
  co_return answer;
}

asio::awaitable<void> OperationRegistry::cancel_all() {
  auto self = shared_from_this();
  auto find = [this] {
    // Shared pointers keep each live state valid after the locks are released.
    std::vector<std::shared_ptr<OperationLive>> lives;
    std::lock_guard lock(entries_mutex_);
    for (const auto& [id, entry] : entries_) {
      std::lock_guard record_lock(entry->record_mutex);
      if (is_active_state(entry->record.state)) lives.push_back(entry->live);
    }
    return lives;
  };
  const std::vector<std::shared_ptr<OperationLive>> lives = co_await run_blocking(find);
  for (const std::shared_ptr<OperationLive>& live : lives) live->cancel();
}

Result<std::vector<json::Value>> OperationRegistry::list() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(entries_mutex_);
    // Active ids go in first, so a folder with more than 1000 files cannot crowd them out. A
    // finished entry not yet written is found by its file name, and status still answers it from
    // memory.
    for (const auto& [id, entry] : entries_) {
      std::lock_guard record_lock(entry->record_mutex);
      if (is_active_state(entry->record.state)) ids.push_back(id);
    }
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(home_.operations_dir(), ec);
  // No folder yet: no operation was started. One that cannot be read is no empty list.
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  if (ec) return file_error("read", home_.operations_dir(), ec.value());
  for (std::size_t examined = 0;
       !ec && it != std::filesystem::directory_iterator() && examined < kMaxListed;
       it.increment(ec)) {
    ++examined;
    if (ids.size() >= kMaxListed) continue;
    const std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    // "op1.json" gives "op1" and ".json" is skipped. "a.b.json" gives "a.b", which the id rule
    // refuses, so it is listed as unreadable.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    const std::string stem = name.substr(0, dot);
    if (!is_valid_utf8(stem)) continue;
    // An active operation has both an entry and a file; it is listed once.
    if (std::find(ids.begin(), ids.end(), stem) == ids.end()) ids.push_back(stem);
  }
  if (ec) return file_error("read", home_.operations_dir(), ec.value());

  struct Summary {
    std::optional<std::string> created_at;
    json::Value value;
  };
  std::vector<Summary> summaries;
  for (const std::string& id : ids) {
    // Locks anew for each id, so a start can get in between; an operation may also have finished
    // since its id was gathered.
    Result<Record> r = status(id);
    if (r.ok()) {
      summaries.push_back({r->created_at, summary_of(*r)});
    } else {
      summaries.push_back({std::nullopt, unreadable_summary(id, r.error())});
    }
  }
  std::stable_sort(summaries.begin(), summaries.end(), [](const Summary& a, const Summary& b) {
    // Puts dated summaries before undated ones; two undated ones compare equal and keep their
    // order. The dates compare as text, which works because now_rfc3339 gives them one width.
    if (!a.created_at || !b.created_at) return a.created_at.has_value() && !b.created_at;
    return *a.created_at > *b.created_at;
  });
  std::vector<json::Value> out;
  out.reserve(summaries.size());
  for (Summary& s : summaries) out.push_back(std::move(s.value));
  return out;
}

void OperationRegistry::close_unsent(const std::function<Error(const std::string& hosts)>& why) {
  // Copied out so that entries_mutex_ is not held during the record writes below.
  std::vector<std::shared_ptr<OperationEntry>> active;
  {
    std::lock_guard lock(entries_mutex_);
    for (const auto& [id, entry] : entries_) {
      std::lock_guard record_lock(entry->record_mutex);
      if (is_active_state(entry->record.state)) active.push_back(entry);
    }
  }
  for (const std::shared_ptr<OperationEntry>& entry : active) {
    if (entry->live->cancelled() || !entry->live->close_unsent()) continue;
    std::lock_guard record_lock(entry->record_mutex);
    Record& r = entry->record;
    // Checked again because the task may have settled the record between the gathering and this
    // lock.
    if (!is_active_state(r.state)) continue;
    std::string hosts;
    for (const auto& [alias, progress] : r.hosts) {
      if (!hosts.empty()) hosts += ", ";
      hosts += alias;
    }
    r.state = "failed";
    // Called with the record lock held, so `why` must not ask for this operation's status: it
    // would block on the same mutex.
    r.error = why(hosts);
    settle(home_, *entry);
  }
}

std::size_t OperationRegistry::write_unsaved(bool last) {
  std::lock_guard lock(entries_mutex_);
  return write_unsaved_locked(last);
}

std::size_t OperationRegistry::write_unsaved_locked(bool last) {
  std::size_t left = 0;
  for (const auto& [id, entry] : entries_) {
    std::lock_guard record_lock(entry->record_mutex);
    if (!entry->unsaved) continue;
    settle(home_, *entry);
    // settle clears the flag when the write lands, so a flag still set means it failed again.
    if (!entry->unsaved) continue;
    if (!last) {
      ++left;
      continue;
    }
    // The same path settle reported the loss under, so this ends that report. Records given up
    // here are not counted, and with `last` the result is 0.
    const std::string path = record_path(home_, id).value_or(id);
    clear_record_loss(
        path,
        fmt::format("the record of operation '{}' ({}) was not written before the daemon "
                    "stopped ({}): what it held ({}) is lost, and the file reads as the "
                    "daemon's last write left it",
                    id, path, entry->record.persistence_error.value_or(""), entry->record.state));
  }
  return left;
}

std::size_t OperationRegistry::active_count() {
  std::lock_guard lock(entries_mutex_);
  // The map's size would be too high, since finished entries remain in it until the next start.
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& item) {
        std::lock_guard record_lock(item.second->record_mutex);
        return is_active_state(item.second->record.state);
      }));
}

}  // namespace vorn
