// Carrying out a copy plan: extras deleted, folders made, files copied (on their host
// by one script when source and destination share it, else through this machine, 8 at
// a time), links, modes and times, digests, verification, and under sudo the root
// install of the staged tree.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/notifier.hpp"
#include "core/async/run_on_impl.hpp"
#include "core/async/task_group.hpp"
#include "core/decimal.hpp"
#include "core/hex.hpp"
#include "core/ipc/forward_spec.hpp"
#include "core/random_id.hpp"
#include "core/shell_quote.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "engine/copy/transfer_copy.hpp"
#include "engine/exec/exec.hpp"
#include "engine/files/file_scripts.hpp"
#include "engine/files/files.hpp"
#include "engine/remote/remote_script.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMkdirWindow = 64;

std::optional<std::string> lookup_file_hash(const PathTable& copied, const PathTable& expected,
                                            const std::string& path) {
  if (auto it = copied.find(path); it != copied.end()) return it->second;
  if (auto it = expected.find(path); it != expected.end()) return it->second;
  return std::nullopt;
}

Error newline_name(const std::string& location) {
  return Error::usage(fmt::format("{}: file names with newlines are not supported", location));
}

// Small local files going to a host are read ahead of their copies, many to one job of
// the blocking pool, instead of one trip to the pool per file.
constexpr std::uint64_t kReadAheadMax = 64 * 1024;  // larger files are read by their copy
constexpr std::size_t kReadAheadBatch = 16;
constexpr std::size_t kReadAheadFiles = 64;  // files read but not yet taken, at most
// Larger files between two hosts are copied off the connection's strand (see file_worker).
constexpr std::uint64_t kStrandFileMax = kCopyChunk;

// The per-file copies' shared state: kept alive by every worker, so that a cancelled
// copy never leaves a worker reading freed plan entries.
struct FileRun {
  std::vector<PlannedFile> files;
  std::shared_ptr<PlanContext> ctx;
  // Where a large file between two hosts is copied (see file_worker).
  asio::any_io_executor pool;
  std::vector<std::optional<Result<FileCopyOutcome>>> outcomes;
  std::atomic<std::size_t> next{0};

  // Read-ahead: files before `read_upto` are settled (their content in `whole`, or none
  // when the copy reads the file itself).
  std::mutex mutex;
  std::size_t read_upto = 0;
  std::vector<std::optional<WholeFile>> whole;
  ChangeSignal read_more;  // `read_upto` grew
  ChangeSignal taken;      // a worker took a file

  bool read_ahead(std::size_t i) const {
    return files[i].src_side == nullptr && ctx->dst_side != nullptr &&
           files[i].src_status.size <= kReadAheadMax;
  }
  std::size_t settled() {
    std::lock_guard lock(mutex);
    return read_upto;
  }
  void settle(std::size_t upto, std::vector<std::optional<WholeFile>> contents, std::size_t from) {
    {
      std::lock_guard lock(mutex);
      for (std::size_t k = 0; k < contents.size(); ++k) whole[from + k] = std::move(contents[k]);
      read_upto = std::max(read_upto, upto);
    }
    read_more.notify();
  }
};

asio::awaitable<void> read_ahead_worker(std::shared_ptr<FileRun> run) {
  const std::size_t n = run->files.size();
  std::size_t pos = 0;
  while (pos < n) {
    const auto seen = run->taken.generation();
    if (pos >= run->next.load() + kReadAheadFiles) {
      auto waiting = run->taken.wait_change(seen);
      if (auto w = co_await std::move(waiting); !w.ok()) break;
      continue;
    }
    const std::size_t end = std::min(n, pos + kReadAheadBatch);
    std::vector<std::string> paths;
    for (std::size_t i = pos; i < end; ++i) {
      paths.push_back(run->read_ahead(i) ? run->files[i].src_path : std::string());
    }
    auto job = [&paths]() {
      std::vector<std::optional<WholeFile>> out(paths.size());
      for (std::size_t k = 0; k < paths.size(); ++k) {
        if (!paths[k].empty()) out[k] = read_whole_local_file(paths[k], kReadAheadMax);
      }
      return out;
    };
    auto contents = co_await run_blocking(job);
    run->settle(end, std::move(contents), pos);
    pos = end;
  }
  // Stopped early (cancelled): the copies read the rest themselves.
  run->settle(n, {}, pos);
}

asio::awaitable<void> file_worker(std::shared_ptr<FileRun> run) {
  for (;;) {
    const std::size_t i = run->next.fetch_add(1);
    if (i >= run->files.size()) break;
    std::optional<WholeFile> whole;
    if (run->read_ahead(i)) {
      run->taken.notify();
      for (;;) {
        const auto seen = run->read_more.generation();
        if (run->settled() > i) break;
        auto waiting = run->read_more.wait_change(seen);
        if (auto w = co_await std::move(waiting); !w.ok()) break;
      }
      std::lock_guard lock(run->mutex);
      whole = std::move(run->whole[i]);
      run->whole[i].reset();
    }
    const PlannedFile& file = run->files[i];
    if (run->pool && file.src_status.size > kStrandFileMax && file.src_side != nullptr &&
        run->ctx->dst_side != nullptr) {
      // Between two hosts the copy hashes its chunks itself, which would hold up every
      // other file on the connection. A local side reads ahead or writes behind on the
      // blocking pool and hashes there, so its network side stays on the strand, where
      // each reply resumes it without a trip through another thread.
      auto copy = [&run, &file, &whole]() {
        return copy_file_task(run->ctx->mode, file, run->ctx->dst_side, std::move(whole));
      };
      auto copying = run_on<Result<FileCopyOutcome>>(asio::make_strand(run->pool), copy);
      run->outcomes[i] = co_await std::move(copying);
    } else {
      auto copying = copy_file_task(run->ctx->mode, file, run->ctx->dst_side, std::move(whole));
      run->outcomes[i] = co_await std::move(copying);
    }
  }
}

asio::awaitable<bool> file_worker_done(std::shared_ptr<FileRun> run) {
  co_await file_worker(std::move(run));
  co_return true;
}

// A file worker for its whole life on `strand`. A task group's tasks run on strands of
// their own, which a connection's strand would only delay: the worker hops onto it
// once, not once per reply.
asio::awaitable<void> file_worker_on(std::shared_ptr<FileRun> run, asio::any_io_executor strand) {
  auto work = [&run]() { return file_worker_done(run); };
  (void)co_await run_on<bool>(strand, work);
}

// The executor the file copies run on: the strand of the host connection their SFTP
// requests go to, where each reply resumes its copy at once and the copy's next
// request is written in the same turn (a small file waits on three round trips in a
// row; a hop through another thread on each was most of its time). None when no host
// side is involved, or the files come from several hosts.
std::optional<asio::any_io_executor> files_strand(const PlanContext& ctx,
                                                  const std::vector<PlannedFile>& files) {
  if (ctx.dst_side != nullptr) {
    if (ctx.dst_side->sftp) return ctx.dst_side->sftp->executor();
    return std::nullopt;
  }
  Side src = files.empty() ? nullptr : files.front().src_side;
  if (src == nullptr || !src->sftp) return std::nullopt;
  for (const auto& f : files) {
    if (f.src_side != src) return std::nullopt;
  }
  return src->sftp->executor();
}

// The host's removal of extras: each entry is looked at just before it is removed, and
// removed only while it is what the listing saw (its type, size and time; a folder only
// once it is empty). Records on standard input, one a line: the extra's number ("+"
// before it on the extra's own line, which comes last), the kind (d, f, l or o), the
// size, the time ("-" when the listing had none), the path in hex and the path as a
// shell word ($nl standing for a line feed in it). What is still there after an extra's
// own line is answered "KEPT" and its number.
//
// Perl, where there is one, looks and removes in one process, a system call apart.
// Else the shell does, with a stat and an rm for each entry (a process apart); a host
// without a stat tool then answers "NOSTAT" and removes nothing.
constexpr std::string_view kRemoveExtrasScript =
    "if command -v perl >/dev/null 2>&1; then exec perl -e '"
    "my $rc = 0; while (my $l = <STDIN>) { chomp $l; "
    "my ($i, $k, $z, $m, $h) = split / /, $l; my $p = pack(\"H*\", $h); "
    "if (lstat $p) { my $t = -l _ ? \"l\" : -d _ ? \"d\" : -f _ ? \"f\" : \"o\"; "
    "my @s = lstat _; "
    "if ($k eq \"d\") { if ($t eq \"d\" && !rmdir($p) && !$!{ENOTEMPTY} && !$!{EEXIST} "
    "&& !$!{ENOENT}) { print STDERR \"rmdir $p: $!\\n\"; $rc = 1; } } "
    "elsif ($t eq $k && $s[7] == $z && ($m eq \"-\" || $s[9] == $m)) { "
    "if (!unlink($p) && !$!{ENOENT}) { print STDERR \"rm $p: $!\\n\"; $rc = 1; } } } "
    "if ($i =~ s/^\\+//) { print \"KEPT $i\\n\" if lstat $p; } } exit $rc;'; fi; "
    "nl='\n'; "
    "if stat -c '%s %Y' -- / >/dev/null 2>&1; then "
    "sz() { stat -c '%s %Y' -- \"$1\" 2>/dev/null; }; "
    "elif stat -f '%z %m' -- / >/dev/null 2>&1; then "
    "sz() { stat -f '%z %m' -- \"$1\" 2>/dev/null; }; "
    "else echo NOSTAT; exit 0; fi; "
    "ty() { if [ -L \"$1\" ]; then t=l; elif [ -d \"$1\" ]; then t=d; "
    "elif [ -f \"$1\" ]; then t=f; elif [ -e \"$1\" ]; then t=o; else t=; fi; }; "
    "rc=0; while IFS=' ' read -r i k z m h q; do eval \"p=$q\"; ty \"$p\"; "
    "if [ \"$k\" = d ]; then "
    "if [ \"$t\" = d ] && ! rmdir -- \"$p\" 2>/dev/null && [ -d \"$p\" ] && "
    "[ -z \"$(ls -A -- \"$p\" 2>/dev/null)\" ]; then rmdir -- \"$p\" || rc=1; fi; "
    "elif [ -n \"$t\" ] && [ \"$t\" = \"$k\" ]; then c=$(sz \"$p\"); "
    "if [ \"$c\" = \"$z $m\" ] || { [ \"$m\" = - ] && [ \"${c%% *}\" = \"$z\" ]; }; then "
    "rm -f -- \"$p\" || rc=1; fi; fi; "
    "case $i in +*) ty \"$p\"; [ -n \"$t\" ] && echo \"KEPT ${i#+}\";; esac; done; exit $rc";

char kind_letter(PathKind k) {
  switch (k) {
    case PathKind::Dir:
      return 'd';
    case PathKind::File:
      return 'f';
    case PathKind::Symlink:
      return 'l';
    default:
      return 'o';
  }
}

// `path` as a shell word on one line: a line feed in it becomes "$nl" outside the quotes.
std::string one_line_word(std::string_view path) {
  std::string word = shell_quote(path);
  std::string out;
  for (char c : word) {
    if (c == '\n') {
      out += "'\"$nl\"'";
    } else {
      out += c;
    }
  }
  return out;
}

std::string removal_record(std::string_view number, const std::string& path, const PathStatus& st) {
  return fmt::format("{} {} {} {} {} {}\n", number, kind_letter(st.kind), st.size,
                     st.mtime ? std::to_string(*st.mtime) : std::string("-"),
                     hex_lower(reinterpret_cast<const unsigned char*>(path.data()), path.size()),
                     one_line_word(path));
}

// Whether the local entry at `name` in the folder open as `dir` is still what the
// listing saw. A folder is looked at for its identity only: removing what it held
// changes its times.
bool still_as_listed(int dir, const std::string& name, const PathStatus& seen) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const PathKind kind = S_ISLNK(st.st_mode)   ? PathKind::Symlink
                        : S_ISDIR(st.st_mode) ? PathKind::Dir
                        : S_ISREG(st.st_mode) ? PathKind::File
                                              : PathKind::Other;
  if (kind != seen.kind || !seen.identity) return false;
  if (st.st_dev != seen.identity->device || st.st_ino != seen.identity->inode) return false;
  if (kind == PathKind::Dir) return true;
  const std::int64_t ctime_ns =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return static_cast<std::uint64_t>(st.st_size) == seen.size &&
         ctime_ns == seen.identity->ctime_ns &&
         (!seen.mtime || st.st_mtim.tv_sec == static_cast<time_t>(*seen.mtime));
}

// Removes one local entry while it is what the listing saw; false when it was kept.
// The look and the removal are made on the folder it is in, held open between them.
Result<bool> remove_local_entry(const SeenEntry& e) {
  std::string folder = local_parent_path(e.path);
  if (folder.empty()) folder = ".";
  const std::string name = base_name(e.path);
#ifdef O_PATH
  // A folder that may be written and searched but not read is still one to remove from.
  constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  const int dir = ::open(folder.c_str(), kFolderFlags);
  if (dir < 0) {
    const int err = errno;
    if (err == ENOENT) return true;  // gone with its folder
    return classify_io_error(nullptr, "delete", e.path, std::strerror(err));
  }
  bool removed = true;
  int err = 0;
  if (!still_as_listed(dir, name, e.status)) {
    struct stat st {};
    removed = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;  // gone counts
  } else if (::unlinkat(dir, name.c_str(), e.status.kind == PathKind::Dir ? AT_REMOVEDIR : 0) !=
             0) {
    err = errno;
    if (err == ENOENT) {
      err = 0;
    } else if (err == ENOTEMPTY || err == EEXIST) {
      // Something came into the folder since it was listed.
      err = 0;
      removed = false;
    }
  }
  ::close(dir);
  if (err != 0) return classify_io_error(nullptr, "delete", e.path, std::strerror(err));
  return removed;
}

// How many extras went, and how many were kept because they changed after the listing.
struct Removed {
  std::uint64_t deleted = 0;
  std::uint64_t kept = 0;
  std::vector<bool> kept_at;           // by extra
  std::optional<std::string> warning;  // none could be looked at
};

asio::awaitable<Result<Removed>> delete_extras(PlanContext& ctx) {
  const auto& extras = ctx.plan.extras;
  Removed out;
  out.kept_at.assign(extras.size(), false);
  if (extras.empty()) co_return out;
  Side dst = ctx.dst_side;
  if (dst != nullptr) {
    std::string input;
    std::size_t records = 0;
    for (std::size_t i = 0; i < extras.size(); ++i) {
      const std::string number = std::to_string(i);
      for (const auto& e : extras[i].inside) input += removal_record(number, e.path, e.status);
      input += removal_record("+" + number, extras[i].dst_path, extras[i].status);
      records += extras[i].inside.size() + 1;
    }
    // A look and a removal are a few ms per entry.
    const auto limit = 600s + 20ms * static_cast<std::int64_t>(records);
    auto running =
        run_remote_script(dst->conn, std::string(kRemoveExtrasScript), std::move(input), limit);
    VORN_CO_ASSIGN(auto ran, co_await std::move(running));
    if (ran.exit_status != 0u) {
      co_return Error(ErrorCode::kRemote,
                      fmt::format("delete on {}: {}", dst->host, trimmed_text(ran.stderr)));
    }
    for (const std::string_view line : split_lines(ran.stdout)) {
      if (line == "NOSTAT") {
        out.kept_at.assign(extras.size(), true);
        out.warning = fmt::format(
            "--delete skipped on {}: it has no stat command to check that the {} extra(s) are "
            "still what the copy listed, so none was deleted",
            dst->host, extras.size());
        co_return out;
      }
      if (!line.starts_with("KEPT ")) continue;
      if (auto n = read_decimal<std::size_t>(line.substr(5)); n && *n < extras.size())
        out.kept_at[*n] = true;
    }
  } else {
    auto job = [&extras, &out]() -> Result<void> {
      for (std::size_t i = 0; i < extras.size(); ++i) {
        for (const auto& e : extras[i].inside) VORN_TRY(remove_local_entry(e));
        VORN_ASSIGN(const bool removed, remove_local_entry({extras[i].dst_path, extras[i].status}));
        out.kept_at[i] = !removed;
      }
      return {};
    };
    VORN_CO_TRY(co_await run_blocking(job));
  }
  for (const bool kept : out.kept_at) ++(kept ? out.kept : out.deleted);
  co_return out;
}

// A folder whose MKDIR failed: there may be a folder there after all (made meanwhile);
// anything else is the copy's error.
asio::awaitable<Result<void>> check_failed_mkdir(Side dst, const std::string& path,
                                                 const SftpError& cause) {
  auto looking = stat_path(dst, path);
  VORN_CO_ASSIGN(auto st, co_await std::move(looking));
  if (st.kind == PathKind::Dir) co_return Result<void>{};
  if (st.kind == PathKind::Missing) {
    auto explaining =
        classify_write_error(dst, "mkdir", path, cause, site_in(parent_side_path(dst, path)));
    co_return co_await std::move(explaining);
  }
  co_return Error(ErrorCode::kUsage,
                  fmt::format("{} exists and is not a directory", display_side_path(dst, path)));
}

asio::awaitable<Result<void>> make_planned_dirs(PlanContext& ctx) {
  Side dst = ctx.dst_side;
  // A folder the plan found there needs no request (a rerun of a large tree would
  // spend two round trips on each).
  std::vector<const PlannedDir*> todo;
  for (const auto& d : ctx.plan.dirs) {
    if (!d.dst_was_dir) todo.push_back(&d);
  }
  if (todo.empty()) co_return Result<void>{};
  if (dst == nullptr) {
    auto job = [&todo]() -> Result<void> {
      for (const PlannedDir* d : todo) {
        std::error_code ec;
        std::filesystem::create_directories(d->dst_path, ec);
        if (ec) return classify_io_error(nullptr, "mkdir", d->dst_path, ec.message());
      }
      return {};
    };
    co_return co_await run_blocking(job);
  }
  // MKDIRs go out a window at a time and are answered in plan order, parents before
  // their children, as the server carries them out in the order sent. The first
  // failure in plan order is the copy's error, as if they had been made one by one.
  SftpClient& c = *dst->sftp;
  std::deque<std::pair<const PlannedDir*, std::optional<SftpSent>>> inflight;
  std::size_t next = 0;
  while (next < todo.size() || !inflight.empty()) {
    while (next < todo.size() && inflight.size() < kMkdirWindow) {
      const PlannedDir* d = todo[next++];
      const sftp::Attrs none;
      auto sending = c.send(sftp::kMkdir, SftpClient::path_body(d->dst_path, &none));
      auto sent = co_await std::move(sending);
      inflight.emplace_back(
          d, sent.ok() ? std::optional<SftpSent>(std::move(sent).value()) : std::nullopt);
    }
    auto [d, sent] = std::move(inflight.front());
    inflight.pop_front();
    SftpResult<void> made = SftpError{"I/O: the session was closed", std::nullopt};
    if (sent) {
      auto waiting = c.wait_reply(std::move(*sent));
      auto reply = co_await std::move(waiting);
      made = reply.ok() ? SftpClient::status_result(*reply)
                        : SftpResult<void>(std::move(reply).error());
    }
    if (made.ok()) continue;
    auto checking = check_failed_mkdir(dst, d->dst_path, made.error());
    VORN_CO_TRY(co_await std::move(checking));
  }
  co_return Result<void>{};
}

// Requests whose answers change nothing for the copy: one write for them all, then their
// answers waited for (none of them is left pending on the session).
asio::awaitable<void> send_unanswered(SftpClient& c, std::vector<SftpRequest> requests) {
  if (requests.empty()) co_return;
  auto sending = c.send_batch(std::move(requests));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return;
  for (auto& s : *sent) {
    auto waiting = c.wait_reply(std::move(s));
    (void)co_await std::move(waiting);
  }
}

// Folder modes and times, the last folder first so that a folder's time is set after
// everything inside it. Their failures are not reported. On a host the requests go out
// back to back and their answers are collected afterwards: the server carries them out
// in order, and a tree of a thousand folders does not wait a round trip for each.
asio::awaitable<void> set_folder_modes_and_times(PlanContext& ctx) {
  Side dst = ctx.dst_side;
  const auto& dirs = ctx.plan.dirs;
  std::vector<SftpRequest> requests;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const bool set_mode_too = !it->dst_was_dir && !ctx.mode && it->src_mode;
    if (dst == nullptr) {
      if (set_mode_too) {
        auto setting = set_mode(nullptr, it->dst_path, *it->src_mode);
        (void)co_await std::move(setting);
      }
      if (it->src_mtime) {
        auto timing = set_times(nullptr, it->dst_path, *it->src_mtime);
        (void)co_await std::move(timing);
      }
      continue;
    }
    if (set_mode_too) {
      sftp::Attrs a;
      a.permissions = *it->src_mode;
      requests.push_back({sftp::kSetstat, SftpClient::path_body(it->dst_path, &a)});
    }
    if (it->src_mtime) {
      sftp::Attrs a;
      a.atime = a.mtime = *it->src_mtime;
      requests.push_back({sftp::kSetstat, SftpClient::path_body(it->dst_path, &a)});
    }
  }
  if (requests.empty()) co_return;  // this machine's are set above
  auto sending = send_unanswered(*dst->sftp, std::move(requests));
  co_await std::move(sending);
}

// Files whose source is on the destination's host never pass through this machine: one
// script copies, hashes and renames them all there.
asio::awaitable<Result<void>> copy_on_host(PlanContext& ctx,
                                           const std::vector<const PlannedFile*>& group,
                                           CopyResult& result, ChangeLines& changes,
                                           PathTable& copied) {
  if (group.empty()) co_return Result<void>{};
  Side dst = ctx.dst_side;
  std::string input;
  std::uint64_t total = 0;
  for (const PlannedFile* f : group) {
    // Each file its own temporary: another copy to the same destination writes its own.
    input += fmt::format("{}\n{}\n{}\n", f->src_path, f->dst_path,
                         part_path(true, f->dst_path, random_id(8)));
    total += f->src_status.size;
  }
  const auto limit = same_host_limit(total, group.size());
  const std::string chmod =
      ctx.mode
          ? fmt::format("chmod {:o} \"$t\" || {{ echo \"ERR $d\"; rm -f \"$t\"; continue; }}; ",
                        *ctx.mode)
          : "";
  const std::string script = fmt::format(
      "{}while IFS= read -r s && IFS= read -r d && IFS= read -r t; do if [ -f \"$d\" ]; then "
      "cp -p -- \"$d\" \"$t\" && cat -- \"$s\" > \"$t\" && touch -r \"$s\" \"$t\"; else cp -p -- "
      "\"$s\" \"$t\"; "
      "fi || {{ echo \"ERR $d\"; rm -f \"$t\"; continue; }}; {}mv -f -- \"$t\" \"$d\" && "
      "printf 'OK %s %s\\n' \"$(h \"$d\")\" \"$d\" || echo \"ERR $d\"; done",
      kHashPreamble, chmod);
  auto running = run_remote_script(dst->conn, script, std::move(input), limit);
  VORN_CO_ASSIGN(auto ran, co_await std::move(running));
  std::map<std::string, std::string> answered;  // path -> digest, "" when the host has no tool
  std::string_view out = ran.stdout;
  while (!out.empty()) {
    const auto lf = out.find('\n');
    std::string_view line = out.substr(0, lf);
    out = lf == std::string_view::npos ? std::string_view{} : out.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 3) continue;
    if (line.starts_with("ERR ")) {
      co_return Error(
          ErrorCode::kRemote,
          fmt::format("copy to {} failed: {}", display_side_path(dst, utf8_lossy(line.substr(4))),
                      trimmed_text(ran.stderr)));
    }
    if (!line.starts_with("OK ")) continue;
    const std::string_view rest = line.substr(3);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    answered[std::string(rest.substr(space + 1))] = std::string(rest.substr(0, space));
  }
  if (answered.size() < group.size() || ran.timed_out) {
    co_return Error(ErrorCode::kRemote,
                    fmt::format("copy on {} did not finish ({} of {} files): {}", dst->host,
                                answered.size(), group.size(), trimmed_text(ran.stderr)));
  }
  for (const PlannedFile* f : group) {
    ++result.files;
    result.bytes += f->src_status.size;
    changes.lines.push_back(file_change_line(dst, f->dst_path, f->action));
    // A host without a SHA-256 tool answers an empty digest: no digest, not an empty one.
    if (auto it = answered.find(f->dst_path); it != answered.end()) {
      if (it->second.empty()) {
        dst->no_sha256 = true;
      } else {
        copied[f->dst_path] = it->second;
      }
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> copy_through_here(std::shared_ptr<PlanContext> ctx,
                                                std::vector<PlannedFile> group, CopyResult& result,
                                                ChangeLines& changes, PathTable& copied) {
  if (group.empty()) co_return Result<void>{};
  auto run = std::make_shared<FileRun>();
  run->ctx = ctx;
  run->files = std::move(group);
  run->outcomes.resize(run->files.size());
  run->whole.resize(run->files.size());
  {
    asio::any_io_executor here = co_await asio::this_coro::executor;
    std::optional<asio::any_io_executor> strand = files_strand(*ctx, run->files);
    if (strand) run->pool = here;
    TaskGroup tasks(here);
    TaskGroup on_strand(here);
    bool any_read_ahead = false;
    for (std::size_t i = 0; i < run->files.size() && !any_read_ahead; ++i)
      any_read_ahead = run->read_ahead(i);
    if (any_read_ahead) {
      tasks.spawn([run]() { return read_ahead_worker(run); });
    } else {
      run->settle(run->files.size(), {}, 0);
    }
    const std::size_t workers = std::min(kCopyWindow, run->files.size());
    for (std::size_t w = 0; w < workers; ++w) {
      if (strand) {
        on_strand.spawn([run, ex = *strand]() { return file_worker_on(run, ex); });
      } else {
        on_strand.spawn([run]() { return file_worker(run); });
      }
    }
    // Cancelled: the groups cancel their tasks as they go.
    auto waiting_files = on_strand.wait();
    VORN_CO_TRY(co_await std::move(waiting_files));
    auto waiting = tasks.wait();
    VORN_CO_TRY(co_await std::move(waiting));
  }
  std::optional<Error> first_error;
  for (std::size_t i = 0; i < run->files.size(); ++i) {
    const auto& f = run->files[i];
    auto& outcome = run->outcomes[i];
    if (!outcome) {
      if (!first_error) first_error = Error::internal("a file copy did not finish");
      continue;
    }
    if (!outcome->ok()) {
      if (!first_error) first_error = outcome->error();
      continue;
    }
    FileCopyOutcome& o = outcome->value();
    ++result.files;
    result.bytes += o.bytes;
    if (o.resumed) ++result.resumed;
    if (o.warning) result.warnings.push_back(*o.warning);
    for (auto& note : o.notes) result.warnings.push_back(std::move(note));
    if (o.sha256) copied[f.dst_path] = *o.sha256;
    changes.lines.push_back(file_change_line(ctx->dst_side, f.dst_path, f.action));
  }
  if (!first_error) co_return Result<void>{};
  if (result.files != 0) {
    first_error->message = fmt::format(
        "{} ({} other file(s) were copied; rerun to finish: unchanged files are skipped)",
        first_error->message, result.files);
  }
  co_return *first_error;
}

asio::awaitable<Result<void>> make_links(PlanContext& ctx, CopyResult& result,
                                         ChangeLines& changes) {
  Side dst = ctx.dst_side;
  for (const auto& l : ctx.plan.links) {
    // Refused while planning, before anything was written.
    if (dst == nullptr) co_return links_not_made_here(l.dst_path);
    std::string cmd =
        fmt::format("ln -sfn -- {} {}", shell_quote(l.target), shell_quote(l.dst_path));
    auto running = run_remote_script(dst->conn, std::move(cmd), "", 60s);
    VORN_CO_ASSIGN(auto ran, co_await std::move(running));
    if (ran.exit_status != 0u)
      co_return classify_error_text(dst, "symlink", l.dst_path, trimmed_text(ran.stderr));
    ++result.links;
    changes.lines.push_back(fmt::format("{} {} -> {}", l.dst_existed ? "~" : "+",
                                        display_side_path(dst, l.dst_path), utf8_lossy(l.target)));
  }
  co_return Result<void>{};
}

// The install's input is read as lines: a name with a line feed would shift the triples
// and root would act on other paths. Checked before anything is copied into the staging.
Result<void> refuse_newlines_under_sudo(const PlanContext& ctx) {
  auto bad = [](const std::string& a, const std::string& b) {
    return a.find('\n') != std::string::npos || b.find('\n') != std::string::npos;
  };
  Side dst = ctx.dst_side;
  for (const auto& d : ctx.plan.dirs) {
    const std::string final_path = staged_to_final_path(ctx.staging, d.dst_path);
    if (bad(d.dst_path, final_path)) return newline_name(display_side_path(dst, final_path));
  }
  for (const auto& f : ctx.plan.files) {
    if (bad(f.dst_path, staged_to_final_path(ctx.staging, f.dst_path))) {
      return newline_name(display_side_path(f.src_side, f.src_path));
    }
  }
  for (const auto& l : ctx.plan.links) {
    const std::string final_path = staged_to_final_path(ctx.staging, l.dst_path);
    if (bad(l.dst_path, final_path)) return newline_name(display_side_path(dst, final_path));
  }
  return {};
}

asio::awaitable<Result<void>> install_as_root(PlanContext& ctx, CopyResult& result,
                                              ChangeLines& changes) {
  Side dst = ctx.dst_side;
  std::string input;
  for (const auto& d : ctx.plan.dirs) {
    input += fmt::format("D\n{}\n{}\n", d.dst_path, staged_to_final_path(ctx.staging, d.dst_path));
  }
  for (const auto& f : ctx.plan.files) {
    input += fmt::format("F\n{}\n{}\n", f.dst_path, staged_to_final_path(ctx.staging, f.dst_path));
  }
  for (const auto& l : ctx.plan.links) {
    input += fmt::format("L\n{}\n{}\n", l.dst_path, staged_to_final_path(ctx.staging, l.dst_path));
  }
  auto running =
      run_root_script(dst, install_script(ctx.mode), std::move(input),
                      fmt::format("write {}", endpoint_display(ctx.dst)), kRootScriptLimit);
  VORN_CO_ASSIGN(auto out, co_await std::move(running));
  // The lines so far named staging paths.
  changes.lines.clear();
  const InstallAnswers answers = parse_install_answers(out);
  for (const auto& p : answers.written) changes.lines.push_back("+ " + display_side_path(dst, p));
  if (!answers.failed.empty()) {
    std::string listed;
    for (const auto& p : answers.failed) listed += (listed.empty() ? "" : ", ") + p;
    co_return Error(ErrorCode::kRemote, fmt::format("installing as root failed for: {}", listed));
  }
  result.unchanged += answers.same;
  result.files -= std::min(result.files, answers.same);
  co_return Result<void>{};
}

std::string first_ten(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < 10; ++i) out += (i ? ", " : "") + list[i];
  return out;
}

// A verification that could not read a digest of every file: the copy itself finished,
// and the answer says what it did, and why the check could not be made.
Error not_verified(const CopyResult& done, const std::vector<std::string>& unchecked,
                   const std::string& no_tool) {
  const std::string outcome = fmt::format(
      "the copy itself finished ({} file(s) copied, {} unchanged)", done.files, done.unchanged);
  if (!no_tool.empty()) {
    return Error(
        ErrorCode::kRemote,
        fmt::format("could not verify {} file(s): {}; {}", unchecked.size(), no_tool, outcome),
        "install one there (sha256sum is in coreutils) to verify, or copy without "
        "--verify; the files need not be copied again");
  }
  return Error(ErrorCode::kRemote,
               fmt::format("could not verify {} file(s): no digest could be read for {}; {}",
                           unchecked.size(), first_ten(unchecked), outcome),
               "check that the login user can read them, then copy again with --verify "
               "(unchanged files are skipped)");
}

// Once the copy has finished: the part files its earlier runs left beside files this run
// did not write (unchanged now, or gone from the source), unless a copy of this process
// writes one now. Those of files it wrote went with their copies.
asio::awaitable<void> remove_stale_parts(PlanContext& ctx) {
  if (ctx.stale_parts.empty()) co_return;
  std::set<std::string> written;
  for (const auto& f : ctx.plan.files) {
    if (f.action != FileAction::Same) written.insert(f.dst_path);
  }
  Side dst = ctx.dst_side;
  std::vector<std::string> stale;
  for (const auto& [part, target] : ctx.stale_parts) {
    if (!written.contains(target) && !part_written_here(dst, part)) stale.push_back(part);
  }
  if (stale.empty()) co_return;
  if (dst == nullptr) {
    auto job = [&stale]() {
      for (const auto& p : stale) (void)::unlink(p.c_str());
      return true;
    };
    (void)co_await run_blocking(job);
    co_return;
  }
  std::vector<SftpRequest> removes;
  for (const auto& p : stale) removes.push_back({sftp::kRemove, SftpClient::path_body(p)});
  auto sending = send_unanswered(*dst->sftp, std::move(removes));
  co_await std::move(sending);
}

}  // namespace

std::chrono::milliseconds same_host_limit(std::uint64_t bytes, std::size_t files) {
  return std::chrono::seconds(600 + bytes / 20971520) +
         std::chrono::milliseconds(20) * static_cast<std::int64_t>(files);
}

void ChangeLines::cap_into(CopyResult& r) const {
  const std::size_t kept = std::min(lines.size(), kChangeCap);
  r.changed.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(kept));
  r.changed_more = lines.size() - kept;
}

std::string file_change_line(Side dst, std::string_view dst_path, FileAction action) {
  return fmt::format("{} {}", action == FileAction::New ? "+" : "~",
                     display_side_path(dst, dst_path));
}

Result<void> check_plan(const PlanContext& ctx) {
  if (ctx.sudo_destination) VORN_TRY(refuse_newlines_under_sudo(ctx));
  // The same-host script reads its paths as lines.
  Side dst = ctx.dst_side;
  for (const auto& f : ctx.plan.files) {
    if (f.action == FileAction::Same || dst == nullptr || f.src_side == nullptr ||
        f.src_side->host != dst->host)
      continue;
    if (f.src_path.find('\n') != std::string::npos || f.dst_path.find('\n') != std::string::npos)
      return newline_name(display_side_path(f.src_side, f.src_path));
  }
  return {};
}

asio::awaitable<Result<CopyResult>> execute_copy_plan(std::shared_ptr<PlanContext> ctx,
                                                      CopyResult result, ChangeLines changes,
                                                      PathTable expected, std::size_t top_folders) {
  Side dst = ctx->dst_side;
  CopyPlan& plan = ctx->plan;
  PathTable copied;
  {
    auto deleting = delete_extras(*ctx);
    VORN_CO_ASSIGN(const Removed removed, co_await std::move(deleting));
    // The change lines so far are the extras', in plan order: a kept one was not deleted.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < plan.extras.size() && i < changes.lines.size(); ++i) {
      if (!removed.kept_at[i]) lines.push_back(std::move(changes.lines[i]));
    }
    changes.lines = std::move(lines);
    result.deleted = removed.deleted;
    result.kept_changed = removed.kept;
    if (removed.warning) result.warnings.push_back(*removed.warning);
  }
  {
    auto making = make_planned_dirs(*ctx);
    auto made = co_await std::move(making);
    if (ctx->rerun_in_place && !ctx->sudo_destination && !plan.dirs.empty()) {
      // The destination folder is the plan's first: made, unless its own MKDIR failed.
      ctx->root_made = made.ok();
      if (!made.ok()) {
        auto looking = stat_path(dst, plan.dirs.front().dst_path);
        auto st = co_await std::move(looking);
        ctx->root_made = st.ok() && st->kind == PathKind::Dir;
      }
    }
    VORN_CO_TRY(std::move(made));
  }
  std::vector<const PlannedFile*> on_host;
  std::vector<PlannedFile> through_here;
  for (const auto& f : plan.files) {
    if (f.action == FileAction::Same) continue;
    if (dst != nullptr && f.src_side != nullptr && f.src_side->host == dst->host) {
      on_host.push_back(&f);
    } else {
      through_here.push_back(f);
    }
  }
  {
    auto copying = copy_on_host(*ctx, on_host, result, changes, copied);
    VORN_CO_TRY(co_await std::move(copying));
  }
  {
    auto copying = copy_through_here(ctx, std::move(through_here), result, changes, copied);
    VORN_CO_TRY(co_await std::move(copying));
  }
  {
    auto linking = make_links(*ctx, result, changes);
    VORN_CO_TRY(co_await std::move(linking));
  }
  if (ctx->mode) {
    for (const auto& f : plan.files) {
      if (f.action != FileAction::Same) continue;
      if (f.dst_status.mode && *f.dst_status.mode == *ctx->mode) continue;
      auto setting = set_mode(dst, f.dst_path, *ctx->mode);
      VORN_CO_TRY(co_await std::move(setting));
    }
  }
  {
    auto setting = set_folder_modes_and_times(*ctx);
    co_await std::move(setting);
  }
  const bool single_file = plan.files.size() == 1 && top_folders == 0;
  const bool single_folder = ctx->srcs.size() == 1 && top_folders == 1;
  if (single_file || single_folder || ctx->opts.verify) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
      const auto& p = plan.files[i].dst_path;
      if (!copied.contains(p) && !expected.contains(p)) positions.push_back(i);
    }
    if (!positions.empty()) {
      auto hashing = hash_source_files(plan.files, positions, ctx->hashes_ahead.get());
      VORN_CO_ASSIGN(auto digests, co_await std::move(hashing));
      for (std::size_t i : positions) {
        const auto& f = plan.files[i];
        if (auto it = digests.find({side_key(f.src_side), f.src_path}); it != digests.end()) {
          expected[f.dst_path] = it->second;
        }
      }
    }
  }
  if (ctx->opts.verify && ctx->sudo_destination) {
    result.warnings.push_back(fmt::format(
        "verify skipped: files installed as root through sudo on {} are not read back", dst->host));
  } else if (ctx->opts.verify && !plan.files.empty()) {
    std::vector<std::string> paths;
    for (const auto& f : plan.files) paths.push_back(f.dst_path);
    auto hashing = remote_sha256_files(dst, paths);
    VORN_CO_ASSIGN(auto at_dst, co_await std::move(hashing));
    // Only digests that were both read and differ make a failed verification; a file
    // without one of them was not checked, which is said as that.
    std::vector<std::string> differ, unchecked;
    std::vector<Side> gaps;  // the sides that gave no digest
    for (const auto& f : plan.files) {
      auto want = lookup_file_hash(copied, expected, f.dst_path);
      auto it = at_dst.find(f.dst_path);
      if (want && it != at_dst.end()) {
        if (it->second != *want) differ.push_back(display_side_path(dst, f.dst_path));
        continue;
      }
      unchecked.push_back(display_side_path(dst, f.dst_path));
      if (!want) gaps.push_back(f.src_side);
      if (it == at_dst.end()) gaps.push_back(dst);
    }
    if (!differ.empty()) {
      co_return Error(
          ErrorCode::kRemote,
          fmt::format("verification failed for {} file(s): {}{}", differ.size(), first_ten(differ),
                      unchecked.empty()
                          ? std::string()
                          : fmt::format(" ({} more could not be checked)", unchecked.size())),
          "copy again with -c (compares content, not size+mtime); if it persists, check "
          "the destination disk (df -h) and filesystem");
    }
    if (!unchecked.empty()) co_return not_verified(result, unchecked, no_sha256_cause(gaps));
    result.verified = true;
  }
  // A digest missing for want of a SHA-256 program on the source's host is said once.
  if (single_file) {
    const PlannedFile& f = plan.files.front();
    result.sha256 = lookup_file_hash(copied, expected, f.dst_path);
    const std::string cause = result.sha256 ? "" : no_sha256_cause({f.src_side});
    if (!cause.empty()) result.warnings.push_back("no sha256: " + cause);
  } else if (single_folder) {
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<Side> gaps;
    for (const auto& f : plan.files) {
      auto h = lookup_file_hash(copied, expected, f.dst_path);
      if (!h) {
        gaps.push_back(f.src_side);
        continue;
      }
      items.emplace_back(f.rel_path, *h);
    }
    if (gaps.empty()) {
      result.tree_sha256 = tree_digest(std::move(items));
    } else if (const std::string cause = no_sha256_cause(gaps); !cause.empty()) {
      result.warnings.push_back(
          fmt::format("no tree sha256: {} file(s) have no digest: {}", gaps.size(), cause));
    }
  }
  if (ctx->sudo_destination) {
    // Root makes the destination folder now, whatever becomes of the install.
    ctx->root_made = true;
    if (ctx->rerun_in_place) ctx->again = rerun_in_place_hint(*ctx->rerun_in_place);
    auto installing = install_as_root(*ctx, result, changes);
    VORN_CO_TRY(co_await std::move(installing));
  }
  {
    auto removing = remove_stale_parts(*ctx);
    co_await std::move(removing);
  }
  changes.cap_into(result);
  co_return result;
}

}  // namespace vorn
