// The request's frame around a copy: one SFTP session per host, the home folders of
// hosts that copy through sudo, the plan and its comparison, a dry run's answer or the
// execution, then the staging folders removed and the sessions closed.

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/async/cancel.hpp"
#include "core/utf8.hpp"
#include "engine/copy/transfer_copy.hpp"
#include "engine/files/files.hpp"

namespace vorn {
namespace {

asio::awaitable<bool> cancelled_now() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Answers are text. Names are copied with their bytes, and one that is not UTF-8 is
// shown with U+FFFD wherever it reaches an answer.
void as_text(std::string& s) {
  if (!is_valid_utf8(s)) s = utf8_lossy(s);
}

void as_text(std::vector<std::string>& list) {
  for (auto& s : list) as_text(s);
}

void as_text(Error& e) {
  as_text(e.message);
  if (e.hint) as_text(*e.hint);
}

std::vector<StagedRemoval> removals_of(const PlanContext& ctx) {
  std::vector<StagedRemoval> out;
  for (const auto& s : ctx.staged) {
    auto it = ctx.contexts.find(s.host);
    if (it == ctx.contexts.end()) continue;
    StagedRemoval r;
    r.conn = it->second->conn;
    r.path = s.path;
    r.creation = s.creation;
    r.sudo = it->second->sudo;
    r.sudo_password = it->second->sudo_password;
    out.push_back(std::move(r));
  }
  return out;
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

CopyPlannedHook& planned_hook() {
  static CopyPlannedHook hook;
  return hook;
}

}  // namespace

void set_copy_planned_hook(CopyPlannedHook hook) {
  std::lock_guard lock(hook_mutex());
  planned_hook() = std::move(hook);
}

std::string rerun_in_place_hint(const RerunInPlace& r) {
  return fmt::format(
      "run the copy again with {} as the source: {} exists now, and the same copy would put {} "
      "inside it (a file of 16 MiB or more resumes where it stopped)",
      r.source, r.destination, r.name);
}

void name_rerun_in_place(Error& e, const RerunInPlace& r) {
  if (is_cancelled_error(e)) return;
  constexpr std::string_view kRerun = "; rerun to finish: unchanged files are skipped)";
  if (const auto at = e.message.rfind(kRerun); at != std::string::npos) {
    e.message.replace(at, kRerun.size(),
                      fmt::format("; rerun with {} as the source to finish: unchanged files are "
                                  "skipped)",
                                  r.source));
  }
  const std::string again = rerun_in_place_hint(r);
  if (!e.hint) {
    e.hint = again;
  } else if (const auto at = e.hint->find(kCopyAgainHint); at != std::string::npos) {
    e.hint->replace(at, kCopyAgainHint.size(), again);
  } else {
    *e.hint += fmt::format(
        ", and with {} as the source: {} exists now, and the same copy would put {} inside it",
        r.source, r.destination, r.name);
  }
}

asio::awaitable<Result<CopyResult>> copy_tree(std::shared_ptr<PlanContext> ctx) {
  std::vector<std::string> targets;
  std::size_t top_folders = 0;
  {
    auto planning = plan_copy(*ctx, targets, top_folders);
    VORN_CO_TRY(co_await std::move(planning));
  }
  CopyPlan& plan = ctx->plan;
  Side dst = ctx->dst_side;
  PathTable expected;
  std::string uncompared_note;  // why -c compared no content, when a host had no tool
  // Step 5: content comparison under `checksum`.
  std::vector<std::size_t> compare;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (plan.files[i].action == FileAction::Compare) compare.push_back(i);
  }
  if (!compare.empty()) {
    std::vector<std::string> dst_paths;
    for (std::size_t i : compare) dst_paths.push_back(plan.files[i].dst_path);
    auto hashing_dst = remote_sha256_files(dst, dst_paths);
    VORN_CO_ASSIGN(auto at_dst, co_await std::move(hashing_dst));
    auto hashing_src = hash_source_files(plan.files, compare, ctx->hashes_ahead.get());
    VORN_CO_ASSIGN(auto at_src, co_await std::move(hashing_src));
    // A file either side gives no digest for is copied again: only content that was
    // compared counts as unchanged.
    std::vector<Side> gaps;
    for (std::size_t i : compare) {
      auto& f = plan.files[i];
      auto it = at_src.find({side_key(f.src_side), f.src_path});
      auto d = at_dst.find(f.dst_path);
      if (it == at_src.end()) gaps.push_back(f.src_side);
      if (d == at_dst.end()) gaps.push_back(dst);
      if (it == at_src.end()) {
        f.action = FileAction::Changed;
        continue;
      }
      expected[f.dst_path] = it->second;
      f.action =
          d != at_dst.end() && d->second == it->second ? FileAction::Same : FileAction::Changed;
    }
    uncompared_note = no_sha256_cause(gaps);
  }
  // Step 6: the result so far, and a dry run's answer.
  CopyResult result;
  result.targets = std::move(targets);
  result.dry_run = ctx->opts.dry_run;
  if (!uncompared_note.empty()) {
    result.warnings.push_back(fmt::format(
        "-c could not compare content: {}; files of equal size {} copied again, marked changed",
        uncompared_note, ctx->opts.dry_run ? "would be" : "were"));
  }
  for (const auto& d : plan.dirs) {
    if (!d.dst_was_dir) ++result.dirs;
  }
  result.skipped = plan.skipped.size();
  for (std::size_t i = 0; i < plan.skipped.size() && i < kChangeCap; ++i)
    result.skipped_paths.push_back(plan.skipped[i]);
  ChangeLines changes;
  for (const auto& e : plan.extras)
    changes.lines.push_back(fmt::format("- {}", display_side_path(dst, e.dst_path)));
  result.deleted = plan.extras.size();
  std::uint64_t to_copy = 0;
  for (const auto& f : plan.files) {
    if (f.action != FileAction::Same) ++to_copy;
  }
  result.unchanged = plan.files.size() - to_copy;
  if (ctx->opts.dry_run) {
    for (const auto& f : plan.files) {
      if (f.action == FileAction::Same) continue;
      ++result.files;
      result.bytes += f.src_status.size;
      // Under sudo the plan names staging paths; the lines name where files would land.
      const std::string where =
          ctx->sudo_destination ? staged_to_final_path(ctx->staging, f.dst_path) : f.dst_path;
      changes.lines.push_back(file_change_line(dst, where, f.action));
    }
    result.links = plan.links.size();
    changes.cap_into(result);
    co_return result;
  }
  CopyPlannedHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = planned_hook();
  }
  if (hook) {
    auto holding = hook(ctx->dst, ctx->opts);
    co_await std::move(holding);
  }
  // A stop may cut the copy off once it makes the destination folder, and only this text
  // is left to say how to finish it then.
  if (ctx->rerun_in_place && !ctx->sudo_destination)
    ctx->again = rerun_in_place_hint(*ctx->rerun_in_place);
  auto executing = execute_copy_plan(ctx, std::move(result), std::move(changes),
                                     std::move(expected), top_folders);
  auto outcome = co_await std::move(executing);
  if (!outcome.ok() && ctx->rerun_in_place && ctx->root_made) {
    Error e = std::move(outcome).error();
    name_rerun_in_place(e, *ctx->rerun_in_place);
    co_return e;
  }
  co_return outcome;
}

asio::awaitable<Result<CopyResult>> run_copy(std::optional<std::uint32_t> mode,
                                             CopyHostTable& hosts, std::vector<Endpoint> srcs,
                                             Endpoint dst, CopyOptions opts, std::string* again) {
  // A caller that gives up is told by our own checks, never by an exception: the staging
  // folders must still be removed.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto start = std::chrono::steady_clock::now();
  if (srcs.empty()) co_return Error::usage("no source given");
  if (dst.host) {
    auto it = hosts.find(*dst.host);
    if (it != hosts.end() && it->second.sudo && opts.delete_) {
      co_return Error(
          ErrorCode::kUsage, "--delete cannot be combined with --sudo on the destination",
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
  auto ctx = std::make_shared<PlanContext>();
  ctx->srcs = std::move(srcs);
  ctx->dst = std::move(dst);
  ctx->opts = std::move(opts);
  ctx->mode = mode;
  if (const auto& h = ctx->dst.host) {
    if (auto it = hosts.find(*h); it != hosts.end() && it->second.sudo) ctx->sudo_destination = *h;
  }
  for (const auto& [name, h] : hosts) {
    auto opening = open_sftp_session(h.conn);
    VORN_CO_ASSIGN(auto session, co_await std::move(opening));
    auto context = std::make_shared<HostContext>();
    context->host = name;
    context->conn = h.conn;
    context->sftp = std::move(session);
    // The main session renames atomically itself when its server offers it, so no
    // second channel is needed for that.
    context->posix_rename = context->sftp->extensions().contains("posix-rename@openssh.com");
    context->sudo = h.sudo;
    context->sudo_password = h.password;
    ctx->contexts.emplace(name, std::move(context));
  }
  for (const auto& [name, context] : ctx->contexts) {
    if (!context->sudo) continue;
    auto resolving = context->sftp->realpath(".");
    auto home = co_await std::move(resolving);
    if (!home.ok()) {
      co_return Error(ErrorCode::kRemote,
                      fmt::format("resolve home dir on {}: {}", name, home.error().text));
    }
    ctx->sudo_homes[name] = std::move(home).value();
  }
  ctx->dst_side = ctx->side_of(ctx->dst);
  auto copying = copy_tree(ctx);
  auto outcome = co_await std::move(copying);
  if (again != nullptr) *again = ctx->again;
  if (!ctx->staged.empty()) {
    std::vector<StagedRemoval> removals = removals_of(*ctx);
    const bool cancelled = co_await cancelled_now();
    if (cancelled || (!outcome.ok() && is_cancelled_error(outcome.error()))) {
      // Nobody waits for this copy any more, and its own waits would end at once: the
      // staged copies (root's files among them) are removed by a task of their own.
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, remove_staged_dirs(std::move(removals)), asio::detached);
    } else {
      auto removing = remove_staged_dirs(std::move(removals));
      co_await std::move(removing);
    }
  }
  for (auto& [name, context] : ctx->contexts) {
    auto closing = context->sftp->close();
    co_await std::move(closing);
  }
  if (!outcome.ok()) {
    Error e = std::move(outcome).error();
    as_text(e);
    co_return e;
  }
  as_text(outcome->targets);
  as_text(outcome->changed);
  as_text(outcome->skipped_paths);
  as_text(outcome->warnings);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  outcome->duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  co_return outcome;
}

}  // namespace vorn
