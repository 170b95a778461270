// Carrying out a copy plan, and the request's frame around it: one SFTP session per
// host, the copy, the sessions closed.

#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/task_group.hpp"
#include "core/shell_quote.hpp"
#include "core/utf8.hpp"
#include "engine/exec.hpp"
#include "engine/files.hpp"
#include "engine/transfer_copy.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
// Bounds the change lines and the skipped paths a result lists. The totals beside them stay exact,
// so a reader can tell that a list was cut.
constexpr std::size_t kChangeCap = 50;

std::string trimmed(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  return std::string(trim_unicode_whitespace(text).value_or(""));
}

// Gathers every change line in the order it is added; the cut to kChangeCap comes only in
// cap_into. With 53 lines the result lists the first 50 and sets changed_more to 3.
struct Changes {
  std::vector<std::string> lines;
  void cap_into(CopyResult& r) const {
    r.changed.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), kChangeCap)));
    // The sizes are unsigned, so the comparison must come before the subtraction: with 20 lines,
    // 20 - 50 would wrap to a huge count.
    r.changed_more = lines.size() > kChangeCap ? lines.size() - kChangeCap : 0;
  }
};

// Expects a file that is to be copied: whatever is not New is marked "~", so callers drop Same
// files first.
std::string change_line(Side dst, const PlannedFile& f) {
  return fmt::format("{} {}", f.action == FileAction::New ? "+" : "~", display_side_path(dst, f.dst_path));
}

// A digest reported by the copy just made wins over one from hashing the source separately. None
// means that neither table knows the path, which callers must handle.
std::optional<std::string> lookup_file_hash(const PathTable& copied, const PathTable& expected,
                                            const std::string& path) {
  if (auto it = copied.find(path); it != copied.end()) return it->second;
  if (auto it = expected.find(path); it != expected.end()) return it->second;
  return std::nullopt;
}

using SourceDigests = std::map<std::pair<std::string, std::string>, std::string>;

// Hashes the files at `positions` with one remote_sha256_files call per source host instead of one
// per file. Results are keyed by host and path together, because two hosts may both have, say,
// /etc/hosts.
asio::awaitable<Result<SourceDigests>> hash_source_files(const std::vector<PlannedFile>& files,
                                                         const std::vector<std::size_t>& positions) {
  std::map<std::string, std::pair<Side, std::vector<std::string>>> groups;
  std::vector<std::string> order;
  for (std::size_t i : positions) {
    const auto& f = files.at(i);
    // The empty key stands for this machine. It must be built just as side_key builds it, or the
    // callers' lookups in the returned table would miss.
    const std::string key = f.src_side ? f.src_side->host : "";
    // try_emplace leaves an existing group alone, so a host enters `order` once, at its first
    // file. Files from b, a, b give the order b, a, with two paths under b.
    auto [it, fresh] = groups.try_emplace(key, f.src_side, std::vector<std::string>{});
    if (fresh) order.push_back(key);
    it->second.second.push_back(f.src_path);
  }
  SourceDigests out;
  for (const auto& key : order) {
    auto& g = groups[key];
    auto hashing = remote_sha256_files(g.first, g.second);
    auto table = co_await std::move(hashing);
    // One failing host ends the whole hashing; digests already gathered from other hosts are
    // dropped.
    if (!table.ok()) co_return std::move(table).error();
    // A path the table does not hold simply gets no entry here, so callers look digests up with
    // find and decide what a gap means.
    for (auto& [path, digest] : *table) out[{key, path}] = digest;
  }
  co_return out;
}

std::string side_key(Side s) { return s ? s->host : ""; }

// The per-file copies' shared state: kept alive by every worker, so that a cancelled
// copy never leaves a worker reading freed plan entries.
struct FileRun {
  // Copies of the plan's entries that need copying, not references. outcomes[i] belongs to
  // files[i], and both vectors must keep their size once workers run.
  std::vector<PlannedFile> files;
  std::shared_ptr<PlanContext> ctx;
  // An empty slot means that no worker finished that file, which is different from a slot holding
  // an error.
  std::vector<std::optional<Result<FileCopyOutcome>>> outcomes;
  std::atomic<std::size_t> next{0};
};

// Several of these share one FileRun. Each takes the next unclaimed index until none is left, so a
// slow file holds up one worker and not the others.
asio::awaitable<void> file_worker(std::shared_ptr<FileRun> run) {
  for (;;) {
    // The atomic increment gives each index to one worker, so outcome slots need no lock. The
    // counter runs past the end: two workers on three files leave it at 5.
    const std::size_t i = run->next.fetch_add(1);
    if (i >= run->files.size()) break;
    auto copying = copy_file_task(run->ctx->mode, run->files[i], run->ctx->dst_side);
    // A failed copy is stored like a good one and the worker goes on; execute_plan judges the
    // outcomes after the group has ended.
    run->outcomes[i] = co_await std::move(copying);
  }
}

// On a remote destination one command removes all extras; locally they go one by one and the first
// error stops the rest. What was removed before an error stays removed.
asio::awaitable<Result<void>> delete_extras(PlanContext& ctx) {
  const auto& extras = ctx.plan.extras;
  if (extras.empty()) co_return Result<void>{};
  Side dst = ctx.dst_side;
  if (dst != nullptr) {
    // The "--" ends option parsing, so a path starting with "-" is taken as a path. Each path is
    // quoted because the command goes through a shell.
    std::string cmd = "rm -rf --";
    for (const auto& e : extras) cmd += " " + shell_quote(e.dst_path);
    auto running = run_remote_command(dst->conn, sh_c_command(cmd), "", 600s);
    auto ran = co_await std::move(running);
    if (!ran.ok()) co_return std::move(ran).error();
    if (ran->exit_status != 0u) {
      co_return Error(ErrorCode::kRemote, fmt::format("delete on {}: {}", dst->host, trimmed(ran->stderr)));
    }
    co_return Result<void>{};
  }
  for (const auto& e : extras) {
    auto job = [&e]() -> Result<void> {
      std::error_code ec;
      if (e.is_dir) {
        std::filesystem::remove_all(e.dst_path, ec);
      } else {
        // A file that is already gone is no error here: remove then returns false and leaves `ec`
        // clear.
        std::filesystem::remove(e.dst_path, ec);
      }
      if (ec) return classify_io_error(nullptr, "delete", e.dst_path, ec.message());
      return {};
    };
    if (auto r = co_await run_blocking(job); !r.ok()) co_return std::move(r).error();
  }
  co_return Result<void>{};
}

// Makes the folders in plan order and accepts those that already exist, so a rerun over a partly
// made tree goes through.
asio::awaitable<Result<void>> make_planned_dirs(PlanContext& ctx) {
  Side dst = ctx.dst_side;
  for (const auto& d : ctx.plan.dirs) {
    if (dst == nullptr) {
      auto making = make_dirs(nullptr, d.dst_path);
      if (auto r = co_await std::move(making); !r.ok()) co_return std::move(r).error();
      continue;
    }
    auto making = dst->sftp->mkdir(d.dst_path);
    auto made = co_await std::move(making);
    if (made.ok()) continue;
    // A failed mkdir does not say whether the folder was already there, so the path itself
    // decides: a folder is fine, a missing path reports mkdir's own error, and anything else is in
    // the way.
    auto looking = stat_path(dst, d.dst_path);
    auto st = co_await std::move(looking);
    if (!st.ok()) co_return std::move(st).error();
    if (st->kind == PathKind::Dir) continue;
    if (st->kind == PathKind::Missing) co_return classify_sftp_error(dst, "mkdir", d.dst_path, made.error());
    co_return Error(ErrorCode::kUsage, fmt::format("{} exists and is not a directory",
                                                   display_side_path(dst, d.dst_path)));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> make_links(PlanContext& ctx, CopyResult& result, Changes& changes) {
  Side dst = ctx.dst_side;
  for (const auto& l : ctx.plan.links) {
    if (dst == nullptr) {
      auto job = [&l]() {
        std::error_code ec;
        std::filesystem::remove(l.dst_path, ec);
        return 0;
      };
      (void)co_await run_blocking(job);
      co_return Error(ErrorCode::kIo, fmt::format("cannot create symlink {} on Windows", l.dst_path));
    }
    // -f replaces what already has that name. -n keeps ln from following an existing link to a
    // folder: without it, relinking `current` would put the new link inside the folder `current`
    // points to.
    std::string cmd = fmt::format("ln -sfn -- {} {}", shell_quote(l.target), shell_quote(l.dst_path));
    auto running = run_remote_command(dst->conn, sh_c_command(cmd), "", 60s);
    auto ran = co_await std::move(running);
    if (!ran.ok()) co_return std::move(ran).error();
    if (ran->exit_status != 0u) co_return classify_error_text(dst, "symlink", l.dst_path, trimmed(ran->stderr));
    // Counted and listed only after the command succeeded, so the totals never include a link that
    // failed.
    ++result.links;
    changes.lines.push_back(fmt::format("{} {} -> {}", l.dst_existed ? "~" : "+",
                                        display_side_path(dst, l.dst_path), l.target));
  }
  co_return Result<void>{};
}

// Changes the destination in a fixed order: deletions, folders, files, links, then modes and
// times, and last the digests. `expected` brings source digests from the comparison and `copied`
// collects those the copies report; together they spare hashing a source twice. An error returns
// at once and undoes nothing.
asio::awaitable<Result<CopyResult>> execute_plan(std::shared_ptr<PlanContext> ctx, CopyResult result,
                                                 Changes changes, PathTable expected,
                                                 std::size_t top_folders) {
  Side dst = ctx->dst_side;
  CopyPlan& plan = ctx->plan;
  PathTable copied;
  {
    auto deleting = delete_extras(*ctx);
    if (auto r = co_await std::move(deleting); !r.ok()) co_return std::move(r).error();
  }
  {
    auto making = make_planned_dirs(*ctx);
    if (auto r = co_await std::move(making); !r.ok()) co_return std::move(r).error();
  }
  // Every file travels through this machine, a copy within one host included.
  auto run = std::make_shared<FileRun>();
  run->ctx = ctx;
  for (const auto& f : plan.files) {
    if (f.action != FileAction::Same) run->files.push_back(f);
  }
  // Sized before any worker starts, since workers write to their slots by index and a later resize
  // would move them.
  run->outcomes.resize(run->files.size());
  if (!run->files.empty()) {
    TaskGroup group(co_await asio::this_coro::executor);
    // Never more workers than files: with two files, two are started even if kCopyWindow is
    // larger.
    const std::size_t workers = std::min(kCopyWindow, run->files.size());
    for (std::size_t w = 0; w < workers; ++w) {
      group.spawn([run]() { return file_worker(run); });
    }
    auto waiting = group.wait();
    if (auto waited = co_await std::move(waiting); !waited.ok()) co_return std::move(waited).error();
  }
  // Every outcome is read even after an error, so that the message can count the files that did
  // arrive. The error kept is the first in plan order, not the first in time.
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
    // A copy that reports no digest leaves a gap here; the source is hashed further down if its
    // digest is needed.
    if (o.sha256) copied[f.dst_path] = *o.sha256;
    changes.lines.push_back(change_line(dst, f));
  }
  // Stops before links, modes and times. If one of ten files failed, the message says that 9
  // others were copied.
  if (first_error) {
    if (result.files != 0) {
      first_error->message = fmt::format(
          "{} ({} other file(s) were copied; rerun to finish: unchanged files are skipped)",
          first_error->message, result.files);
    }
    co_return *first_error;
  }
  {
    auto linking = make_links(*ctx, result, changes);
    if (auto r = co_await std::move(linking); !r.ok()) co_return std::move(r).error();
  }
  // Files found unchanged were not copied, so a requested mode has to be set on them separately.
  // An unknown current mode counts as different.
  if (ctx->mode) {
    for (const auto& f : plan.files) {
      if (f.action != FileAction::Same) continue;
      if (f.dst_status.mode && *f.dst_status.mode == *ctx->mode) continue;
      auto setting = set_mode(dst, f.dst_path, *ctx->mode);
      if (auto r = co_await std::move(setting); !r.ok()) co_return std::move(r).error();
    }
  }
  // Folder times come after files and links, because creating an entry in a folder changes its
  // modification time. Going backwards handles a folder listed after its parent before that
  // parent, whose source mode could otherwise bar the way to it.
  for (auto it = plan.dirs.rbegin(); it != plan.dirs.rend(); ++it) {
    // A folder that existed before keeps its mode, and an explicitly requested mode rules out the
    // source's. Failures to set a folder's mode or times are ignored and do not fail the copy.
    if (!it->dst_was_dir && !ctx->mode && it->src_mode) {
      auto setting = set_mode(dst, it->dst_path, *it->src_mode);
      (void)co_await std::move(setting);
    }
    if (it->src_mtime) {
      auto timing = set_times(dst, it->dst_path, *it->src_mtime);
      (void)co_await std::move(timing);
    }
  }
  // Decides which digest the result carries. A folder holding one file still counts as a folder,
  // because top_folders is then not 0.
  const bool single_file = plan.files.size() == 1 && top_folders == 0;
  const bool single_folder = ctx->srcs.size() == 1 && top_folders == 1;
  if (single_file || single_folder || ctx->opts.verify) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
      const auto& p = plan.files[i].dst_path;
      // Only files without any digest are hashed. Of five files, two copied with a digest and one
      // compared by content leave two to read.
      if (!copied.contains(p) && !expected.contains(p)) positions.push_back(i);
    }
    if (!positions.empty()) {
      auto hashing = hash_source_files(plan.files, positions);
      auto digests = co_await std::move(hashing);
      if (!digests.ok()) co_return std::move(digests).error();
      for (std::size_t i : positions) {
        const auto& f = plan.files[i];
        // A source without a digest stays out of `expected`; verification then fails that file
        // instead of passing it unchecked.
        if (auto it = digests->find({side_key(f.src_side), f.src_path}); it != digests->end()) {
          expected[f.dst_path] = it->second;
        }
      }
    }
  }
  // Reads every planned file back from the destination, unchanged ones included. With no files in
  // the plan nothing is checked and `verified` is not set.
  if (ctx->opts.verify && !plan.files.empty()) {
    std::vector<std::string> paths;
    for (const auto& f : plan.files) paths.push_back(f.dst_path);
    auto hashing = remote_sha256_files(dst, paths);
    auto at_dst = co_await std::move(hashing);
    if (!at_dst.ok()) co_return std::move(at_dst).error();
    std::vector<std::string> failed;
    for (const auto& f : plan.files) {
      auto want = lookup_file_hash(copied, expected, f.dst_path);
      auto it = at_dst->find(f.dst_path);
      if (!want || it == at_dst->end() || it->second != *want) failed.push_back(display_side_path(dst, f.dst_path));
    }
    if (!failed.empty()) {
      std::string listed;
      // Names at most ten files while the message counts them all: 12 failures give "12 file(s)"
      // and ten paths.
      for (std::size_t i = 0; i < failed.size() && i < 10; ++i) listed += (i ? ", " : "") + failed[i];
      co_return Error(ErrorCode::kRemote,
                      fmt::format("verification failed for {} file(s): {}", failed.size(), listed),
                      "copy again with -c (compares content, not size+mtime); if it persists, check "
                      "the destination disk (df -h) and filesystem");
    }
    result.verified = true;
  }
  if (single_file) {
    result.sha256 = lookup_file_hash(copied, expected, plan.files.front().dst_path);
  } else if (single_folder) {
    // Built from paths relative to the copied folder, so where the destination lies does not enter
    // the digest. One missing hash means no digest at all, since a partial one would look like
    // that of a different tree.
    std::vector<std::pair<std::string, std::string>> items;
    bool all = true;
    for (const auto& f : plan.files) {
      auto h = lookup_file_hash(copied, expected, f.dst_path);
      if (!h) {
        all = false;
        break;
      }
      items.emplace_back(f.rel_path, *h);
    }
    if (all) result.tree_sha256 = tree_digest(std::move(items));
  }
  changes.cap_into(result);
  co_return result;
}

}  // namespace

// Plans, settles the files whose content must be compared, fills in the totals, then either
// answers a dry run or hands over to execute_plan.
asio::awaitable<Result<CopyResult>> copy_tree(std::shared_ptr<PlanContext> ctx) {
  std::vector<std::string> targets;
  std::size_t top_folders = 0;
  {
    auto planning = plan_copy(*ctx, targets, top_folders);
    if (auto r = co_await std::move(planning); !r.ok()) co_return std::move(r).error();
  }
  CopyPlan& plan = ctx->plan;
  Side dst = ctx->dst_side;
  PathTable expected;
  // Step 5: content comparison under `checksum`.
  std::vector<std::size_t> compare;
  // Compare is an open question and must become Same or Changed before the counting below, which
  // takes whatever is not Same as a file to copy.
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (plan.files[i].action == FileAction::Compare) compare.push_back(i);
  }
  if (!compare.empty()) {
    std::vector<std::string> dst_paths;
    for (std::size_t i : compare) dst_paths.push_back(plan.files[i].dst_path);
    auto hashing_dst = remote_sha256_files(dst, dst_paths);
    auto at_dst = co_await std::move(hashing_dst);
    if (!at_dst.ok()) co_return std::move(at_dst).error();
    auto hashing_src = hash_source_files(plan.files, compare);
    auto at_src = co_await std::move(hashing_src);
    if (!at_src.ok()) co_return std::move(at_src).error();
    for (std::size_t i : compare) {
      auto& f = plan.files[i];
      auto it = at_src->find({side_key(f.src_side), f.src_path});
      // With no source digest, equality cannot be shown, so the file is copied.
      if (it == at_src->end()) {
        f.action = FileAction::Changed;
        continue;
      }
      // Kept even when the file turns out changed: verification and the result's digest can use it
      // if the copy reports none.
      expected[f.dst_path] = it->second;
      auto d = at_dst->find(f.dst_path);
      f.action = d != at_dst->end() && d->second == it->second ? FileAction::Same : FileAction::Changed;
    }
  }
  // Step 6: the result so far, and a dry run's answer.
  CopyResult result;
  result.targets = std::move(targets);
  result.dry_run = ctx->opts.dry_run;
  for (const auto& d : plan.dirs) {
    if (!d.dst_was_dir) ++result.dirs;
  }
  result.skipped = plan.skipped.size();
  for (std::size_t i = 0; i < plan.skipped.size() && i < kChangeCap; ++i) result.skipped_paths.push_back(plan.skipped[i]);
  Changes changes;
  // Deletions are listed first, so they are the last to be lost when the list is capped.
  for (const auto& e : plan.extras) changes.lines.push_back(fmt::format("- {}", display_side_path(dst, e.dst_path)));
  result.deleted = plan.extras.size();
  std::uint64_t to_copy = 0;
  for (const auto& f : plan.files) {
    if (f.action != FileAction::Same) ++to_copy;
  }
  result.unchanged = plan.files.size() - to_copy;
  // Answers before anything at the destination is changed. Content comparison has already run, so
  // files with equal content are left out here too; bytes come from the source sizes.
  if (ctx->opts.dry_run) {
    for (const auto& f : plan.files) {
      if (f.action == FileAction::Same) continue;
      ++result.files;
      result.bytes += f.src_status.size;
      changes.lines.push_back(change_line(dst, f));
    }
    result.links = plan.links.size();
    changes.cap_into(result);
    co_return result;
  }
  co_return co_await execute_plan(ctx, std::move(result), std::move(changes), std::move(expected), top_folders);
}

// Refuses bad requests before any connection is used, then opens one SFTP session per host for the
// whole copy. A null Side stands for this machine throughout.
asio::awaitable<Result<CopyResult>> run_copy(std::optional<std::uint32_t> mode, CopyHostTable& hosts,
                                             std::vector<Endpoint> srcs, Endpoint dst,
                                             CopyOptions opts) {
  const auto start = std::chrono::steady_clock::now();
  if (srcs.empty()) co_return Error::usage("no source given");
  if (dst.host) {
    auto it = hosts.find(*dst.host);
    // Tested before the general sudo refusal below, so that this combination gets its own message
    // and hint.
    if (it != hosts.end() && it->second.sudo && opts.delete_) {
      co_return Error(ErrorCode::kUsage, "--delete cannot be combined with --sudo on the destination",
                      "delete extra files with `vorn exec HOST --sudo -- rm ...` after checking them");
    }
  } else {
    bool any_remote = false;
    for (const auto& s : srcs) any_remote = any_remote || s.host.has_value();
    if (!any_remote) {
      co_return Error(ErrorCode::kUsage, "both sides are local",
                      "one side must be HOST:PATH (saved hosts: `vorn host list`)");
    }
  }
  for (const auto& [name, h] : hosts) {
    if (h.sudo) {
      co_return Error(ErrorCode::kUsage, fmt::format("copying with --sudo on {} is not available yet", name),
                      "copy as the login user, then move the files with `vorn exec HOST --sudo -- ...`");
    }
  }
  auto ctx = std::make_shared<PlanContext>();
  ctx->srcs = std::move(srcs);
  ctx->dst = std::move(dst);
  ctx->opts = std::move(opts);
  ctx->mode = mode;
  for (const auto& [name, h] : hosts) {
    auto opening = open_sftp_session(h.conn);
    auto session = co_await std::move(opening);
    if (!session.ok()) co_return std::move(session).error();
    auto context = std::make_shared<HostContext>();
    context->host = name;
    context->conn = h.conn;
    context->sftp = std::move(session).value();
    // The main session renames atomically itself when its server offers it, so no
    // second channel is needed for that.
    context->posix_rename = context->sftp->extensions().contains("posix-rename@openssh.com");
    ctx->contexts.emplace(name, std::move(context));
  }
  // Must follow the loop above: side_of looks the host up in `contexts`. The pointer stays good
  // because the shared context owns the entry.
  ctx->dst_side = ctx->side_of(ctx->dst);
  auto copying = copy_tree(ctx);
  auto outcome = co_await std::move(copying);
  // Sessions are closed before the outcome is looked at, so a failed copy closes them as well.
  for (auto& [name, context] : ctx->contexts) {
    auto closing = context->sftp->close();
    co_await std::move(closing);
  }
  if (!outcome.ok()) co_return std::move(outcome).error();
  // Covers opening and closing the sessions as well as the copy, since `start` was taken on entry.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  outcome->duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  co_return outcome;
}

}  // namespace vorn
