// Planning a copy: sources and destination prepared, every source walked into one
// plan, the action of every file decided, and the plan refused when it would write one
// destination twice or put a file where a folder is.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/notifier.hpp"
#include "core/async/task_group.hpp"
#include "core/ipc/forward_spec.hpp"
#include "core/shell_quote.hpp"
#include "core/utf8.hpp"
#include "engine/copy/transfer_copy.hpp"

namespace vorn {

using namespace std::chrono_literals;

FileAction file_action(const PathStatus& src, const PathStatus& dst, bool all, bool checksum,
                       bool sudo_dst) {
  if (dst.kind == PathKind::Missing) return FileAction::New;
  if (sudo_dst) return FileAction::New;
  if (dst.kind != PathKind::File) return FileAction::Changed;
  if (all) return FileAction::Changed;
  if (src.size != dst.size) return FileAction::Changed;
  if (checksum) return FileAction::Compare;
  if (!src.mtime) return FileAction::Changed;
  if (dst.mtime && *dst.mtime == *src.mtime) return FileAction::Same;
  return FileAction::Changed;
}

namespace {

constexpr std::size_t kMaxAncestors = 256;
constexpr std::size_t kListingsAheadLocal = 4;  // the blocking pool's threads
// Local folders listed by one job of the blocking pool: one trip to the pool and back
// per batch, not per folder.
constexpr std::size_t kLocalListingBatch = 8;
constexpr std::size_t kListingsAheadRemote = 32;
// Folders listed ahead and not yet taken by the walk: the look-ahead's memory bound.
constexpr std::size_t kFoldersAhead = 512;

// Walk order of relative paths: depth first, names in byte order. A name that is a
// prefix of another comes first, and so does its whole subtree ("a/x" before "a.b").
struct WalkOrder {
  bool operator()(const std::pair<std::string, bool>& a,
                  const std::pair<std::string, bool>& b) const {
    const std::string& x = a.first;
    const std::string& y = b.first;
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] == y[i]) continue;
      if (x[i] == '/') return true;
      if (y[i] == '/') return false;
      return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
    }
    if (x.size() != y.size()) return x.size() < y.size();
    return a.second < b.second;
  }
};

// Listings of the folders the walk will visit, fetched ahead of it across the whole
// tree: as soon as both sides of a folder are listed, its subfolders are queued, and
// each side lists the queued folders that come first in the walk's order, a few at a
// time. The walk still takes them one by one in its own order; a listing that failed
// here is done again by the walk itself, so its error (or a success after a refusal
// such as the server's handle limit) is exactly what a walk without look-ahead gets.
class ListingsAhead {
 public:
  ListingsAhead(const PlanContext& ctx, asio::any_io_executor ex)
      : st_(std::make_shared<State>(ctx, std::move(ex))) {}
  ~ListingsAhead() {
    {
      std::lock_guard lock(st_->mutex);
      st_->close();
    }
    st_->tasks.cancel();  // an abandoned walk: nobody waits for these
  }
  ListingsAhead(const ListingsAhead&) = delete;
  ListingsAhead& operator=(const ListingsAhead&) = delete;

  // Both sides of the folder at `rel` (the destination one only when `dst_listed`).
  void start(const std::string& rel, const std::string& src_path, const std::string& dst_path,
             bool dst_listed) {
    std::lock_guard lock(st_->mutex);
    st_->queue_folder(rel, src_path, dst_path, dst_listed);
    State::dispatch(st_);
  }

  asio::awaitable<Result<std::vector<ListedEntry>>> take(Side side, std::string folder,
                                                         bool follow_links) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(st_->mutex);
      slot = st_->take(st_, Key{side, folder, follow_links});
    }
    if (slot) {
      auto waiting = slot->done.wait();
      VORN_CO_TRY(co_await std::move(waiting));
      std::optional<std::vector<ListedEntry>> listed;
      {
        std::lock_guard lock(st_->mutex);
        listed = st_->hand_over(*slot);
      }
      if (listed) co_return std::move(*listed);
    }
    auto listing = list_directory(side, std::move(folder), follow_links);
    co_return co_await std::move(listing);
  }

  // Drops what is queued and waits for the listings still running (nobody takes them
  // any more), so that none outlives the walk or leaves a folder handle open on a host.
  asio::awaitable<void> finish() {
    {
      std::lock_guard lock(st_->mutex);
      st_->close();
    }
    auto waiting = st_->tasks.wait();
    (void)co_await std::move(waiting);
  }

 private:
  struct Pair;
  struct Slot {
    Notifier done;
    std::optional<Result<std::vector<ListedEntry>>> result;  // set before `done` fires
    std::shared_ptr<Pair> pair;  // until this side is in
    std::weak_ptr<Pair> of;      // while the pair waits for its other side's listing
    std::pair<std::string, bool> order;  // its place in its side's queue
    bool started = false;
    bool taken = false;
  };
  // The two listings of one folder; its subfolders are queued once both are in.
  struct Pair {
    std::string rel;
    std::string src_path;
    std::string dst_path;
    std::shared_ptr<Slot> src;
    std::shared_ptr<Slot> dst;  // none: the destination has no folder there
    int left = 0;
  };
  struct Request {
    Side side;
    std::string folder;
    bool follow_links;
    std::shared_ptr<Slot> slot;
  };
  struct Queue {
    std::size_t window = 0;
    std::size_t running = 0;
    std::map<std::pair<std::string, bool>, Request, WalkOrder> pending;  // by (rel, is_dst)
  };
  using Key = std::tuple<Side, std::string, bool>;

  // Shared with the listing tasks, which may outlive the walk's frame when a copy is
  // abandoned. Everything but `tasks` is guarded by `mutex`.
  struct State {
    State(const PlanContext& ctx, asio::any_io_executor ex)
        : src_side(ctx.current_src_side),
          dst_side(ctx.dst_side),
          follow(!ctx.opts.links),
          exclude(ctx.opts.exclude),
          contexts(ctx.contexts),
          tasks(std::move(ex)) {}

    void close() {
      closed = true;
      for (auto& [side, q] : queues) {
        for (auto& [order, r] : q.pending)
          r.slot->pair.reset();  // a slot and its pair hold each other
        q.pending.clear();
      }
    }

    void queue_folder(const std::string& rel, const std::string& src_path,
                      const std::string& dst_path, bool dst_listed) {
      auto pair = std::make_shared<Pair>();
      pair->rel = rel;
      pair->src_path = src_path;
      pair->dst_path = dst_path;
      pair->src = queue_listing(rel, false, src_side, src_path, follow, pair);
      if (dst_listed) pair->dst = queue_listing(rel, true, dst_side, dst_path, false, pair);
      pair->left = (pair->src ? 1 : 0) + (pair->dst ? 1 : 0);
      // Without the source side's listing nothing below is queued from here.
      if (!pair->src && pair->dst) pair->dst->pair.reset();
    }

    std::shared_ptr<Slot> queue_listing(const std::string& rel, bool is_dst, Side side,
                                        const std::string& folder, bool follow_links,
                                        const std::shared_ptr<Pair>& pair) {
      Queue* q = queue_of(side);
      if (q == nullptr || closed) return nullptr;
      if (!seen.emplace(side, folder, follow_links).second) return nullptr;
      auto slot = std::make_shared<Slot>();
      slot->pair = pair;
      slot->of = pair;
      slot->order = {rel, is_dst};
      if (!q->pending.emplace(slot->order, Request{side, folder, follow_links, slot}).second)
        return nullptr;
      slots.emplace(Key{side, folder, follow_links}, slot);
      return slot;
    }

    // The walk's turn has come for a listing: a queued one starts at once, beyond the
    // window and the bound.
    static std::shared_ptr<Slot> take(const std::shared_ptr<State>& st, const Key& key) {
      auto it = st->slots.find(key);
      if (it == st->slots.end()) return nullptr;
      std::shared_ptr<Slot> slot = std::move(it->second);
      st->slots.erase(it);
      slot->taken = true;
      if (slot->started) {
        --st->held;
      } else if (Queue* q = st->queue_of(std::get<0>(key))) {
        if (auto p = q->pending.find(slot->order); p != q->pending.end()) {
          std::vector<Request> batch;
          batch.push_back(std::move(p->second));
          q->pending.erase(p);
          start(st, *q, std::move(batch));
        }
      }
      dispatch(st);
      return slot;
    }

    // The walk's copy of a listing that came in. The folder's pair still reads it when
    // the other side's listing comes in later, on another thread, so until then the walk
    // gets a copy; afterwards nothing else reads it and it moves.
    std::optional<std::vector<ListedEntry>> hand_over(Slot& slot) {
      if (!slot.result || !slot.result->ok()) return std::nullopt;
      std::vector<ListedEntry>& listed = **slot.result;
      const auto pair = slot.of.lock();
      if (pair && pair->left > 0 && !closed) return listed;
      return std::move(listed);
    }

    // Starts the first queued listings of each side while its window and the bound allow.
    static void dispatch(const std::shared_ptr<State>& st) {
      for (auto& [side, q] : st->queues) {
        while (!st->closed && q.running < q.window && !q.pending.empty() &&
               st->held < kFoldersAhead) {
          std::vector<Request> batch;
          const std::size_t n = side == nullptr ? kLocalListingBatch : 1;
          while (batch.size() < n && !q.pending.empty() &&
                 st->held + batch.size() < kFoldersAhead) {
            auto it = q.pending.begin();
            batch.push_back(std::move(it->second));
            q.pending.erase(it);
          }
          start(st, q, std::move(batch));
        }
      }
    }

    // Listings of one side, all local (one pool job) or one remote.
    static void start(const std::shared_ptr<State>& st, Queue& q, std::vector<Request> batch) {
      ++q.running;
      for (auto& r : batch) {
        r.slot->started = true;
        if (!r.slot->taken) ++st->held;
      }
      std::shared_ptr<HostContext> host;  // alive while the listing runs
      if (Side side = batch.front().side; side != nullptr) {
        if (auto h = st->contexts.find(side->host); h != st->contexts.end()) host = h->second;
      }
      st->tasks.spawn([st, batch = std::move(batch), host]() { return fetch(st, batch, host); });
    }

    static asio::awaitable<void> fetch(std::shared_ptr<State> st, std::vector<Request> batch,
                                       std::shared_ptr<HostContext> host) {
      const Side side = batch.front().side;
      std::vector<Result<std::vector<ListedEntry>>> results;
      if (side == nullptr) {
        auto job = [&batch]() {
          std::vector<Result<std::vector<ListedEntry>>> out;
          for (const auto& r : batch) out.push_back(list_local_directory(r.folder, r.follow_links));
          return out;
        };
        auto listed = co_await run_blocking(job);
        results = std::move(listed);
      } else {
        auto listing = list_directory(side, batch.front().folder, batch.front().follow_links);
        results.push_back(co_await std::move(listing));
      }
      {
        std::lock_guard lock(st->mutex);
        --st->queues[side].running;
        for (std::size_t i = 0; i < batch.size(); ++i) {
          Slot& slot = *batch[i].slot;
          slot.result = std::move(results[i]);
          if (auto pair = std::move(slot.pair); pair && --pair->left == 0) st->expand(*pair);
        }
        dispatch(st);
      }
      for (auto& r : batch) r.slot->done.notify();
      (void)host;
    }

    // Queues the subfolders the walk will enter below a folder whose both sides are
    // listed. Linked folders are left to the walk: it may find them to be a loop.
    void expand(Pair& pair) {
      if (closed || !pair.src->result || !pair.src->result->ok()) return;
      if (pair.dst && (!pair.dst->result || !pair.dst->result->ok())) return;
      if (static_cast<std::size_t>(std::count(pair.rel.begin(), pair.rel.end(), '/')) >=
          kMaxAncestors)
        return;
      std::unordered_map<std::string_view, PathKind> at_dst;
      if (pair.dst) {
        for (const auto& e : **pair.dst->result) at_dst.emplace(e.name, e.status.kind);
      }
      for (const auto& e : **pair.src->result) {
        if (e.status.kind != PathKind::Dir || e.status.is_link || is_part_name(e.name)) continue;
        std::string rel = pair.rel.empty() ? e.name : fmt::format("{}/{}", pair.rel, e.name);
        if (is_excluded(exclude, rel, true)) continue;
        auto it = at_dst.find(e.name);
        queue_folder(rel, join_side_path(src_side, pair.src_path, e.name),
                     join_side_path(dst_side, pair.dst_path, e.name),
                     it != at_dst.end() && it->second == PathKind::Dir);
      }
    }

    // Listings in flight per side. On a host each holds a handle while the walk may hold
    // one more: a server with a low handle limit gets fewer, or none ahead.
    Queue* queue_of(Side side) {
      auto [it, fresh] = queues.try_emplace(side);
      if (fresh) {
        std::size_t n = kListingsAheadLocal;
        if (side != nullptr) {
          const std::uint64_t max = side->sftp->limits().max_open_handles;
          n = max == 0 ? kListingsAheadRemote
                       : static_cast<std::size_t>(
                             std::min<std::uint64_t>(kListingsAheadRemote, (max - 1) / 2));
        }
        it->second.window = n;
      }
      return it->second.window == 0 ? nullptr : &it->second;
    }

    Side src_side;
    Side dst_side;
    bool follow;
    std::vector<std::string> exclude;
    std::map<std::string, std::shared_ptr<HostContext>> contexts;
    std::mutex mutex;
    std::map<Key, std::shared_ptr<Slot>> slots;  // queued or listed, not yet taken
    std::set<Key> seen;
    std::map<Side, Queue> queues;
    std::size_t held = 0;  // listings running or done that the walk has not taken
    bool closed = false;
    TaskGroup tasks;
  };

  std::shared_ptr<State> st_;
};

}  // namespace

Error links_not_made_here(std::string_view link) {
  return Error(ErrorCode::kUsage,
               fmt::format("{} is a symbolic link, and links are not made on this machine; "
                           "nothing was copied",
                           link),
               "copy without -l (--links) to copy what the links point to");
}

namespace {

struct SourceVisit {
  std::string src_path;
  std::string dst_path;
  std::string rel_path;
  std::vector<std::string> ancestors;
  PathStatus src_status;
  PathStatus dst_status;
};

// A file or link must not land where a folder is: a rename would fail, and the shell
// fallbacks (mv -f, ln -sfn) would put it inside that folder and report success.
Result<void> refuse_folder_target(Side dst_side, const std::string& dst_path,
                                  const PathStatus& dst_status) {
  if (dst_status.kind != PathKind::Dir) return {};
  return Error(ErrorCode::kUsage, fmt::format("{} is a directory: a file cannot replace it",
                                              display_side_path(dst_side, dst_path)));
}

asio::awaitable<Result<void>> collect_source_tree(PlanContext& ctx, ListingsAhead& ahead,
                                                  SourceVisit v) {
  CopyPlan& plan = ctx.plan;
  const CopyOptions& opts = ctx.opts;
  Side src_side = ctx.current_src_side;
  Side dst_side = ctx.dst_side;
  switch (v.src_status.kind) {
    case PathKind::File: {
      VORN_CO_TRY(refuse_folder_target(dst_side, v.dst_path, v.dst_status));
      PlannedFile f;
      f.action = file_action(v.src_status, v.dst_status, opts.all, opts.checksum,
                             ctx.sudo_destination.has_value());
      f.src_path = std::move(v.src_path);
      f.dst_path = std::move(v.dst_path);
      f.rel_path = std::move(v.rel_path);
      f.src_status = v.src_status;
      f.dst_status = v.dst_status;
      f.src_side = src_side;
      if (ctx.hashes_ahead && src_side == nullptr &&
          (f.action == FileAction::Compare ||
           (f.action == FileAction::Same && ctx.digests_wanted))) {
        ctx.hashes_ahead->add(f.src_path);
      }
      plan.files.push_back(std::move(f));
      co_return Result<void>{};
    }
    case PathKind::Symlink: {
      VORN_CO_TRY(refuse_folder_target(dst_side, v.dst_path, v.dst_status));
      if (dst_side == nullptr)
        co_return links_not_made_here(display_side_path(src_side, v.src_path));
      auto reading = read_link(src_side, v.src_path);
      VORN_CO_ASSIGN(auto target, co_await std::move(reading));
      plan.links.push_back({v.dst_path, target, v.dst_status.kind != PathKind::Missing});
      co_return Result<void>{};
    }
    case PathKind::Missing:
    case PathKind::Other:
      plan.skipped.push_back(display_side_path(src_side, v.src_path));
      co_return Result<void>{};
    case PathKind::Dir:
      break;
  }
  std::string canonical;
  if (v.src_status.is_link || v.ancestors.empty()) {
    auto resolving = real_path(src_side, v.src_path);
    canonical = co_await std::move(resolving);
  } else {
    canonical = join_side_path(src_side, v.ancestors.back(), base_name(v.src_path));
  }
  if (std::find(v.ancestors.begin(), v.ancestors.end(), canonical) != v.ancestors.end() ||
      v.ancestors.size() > kMaxAncestors) {
    plan.skipped.push_back(
        fmt::format("{} (symlink loop)", display_side_path(src_side, v.src_path)));
    co_return Result<void>{};
  }
  {
    // A folder cannot be made where a file is: said now, before anything is written.
    PathKind there = v.dst_status.kind;
    if (there == PathKind::Symlink) {
      auto looking = stat_path(dst_side, v.dst_path);
      VORN_CO_ASSIGN(auto target, co_await std::move(looking));
      there = target.kind;
    }
    if (there == PathKind::File || there == PathKind::Other) {
      co_return Error(ErrorCode::kUsage, fmt::format("{} exists and is not a directory",
                                                     display_side_path(dst_side, v.dst_path)));
    }
  }
  std::vector<std::string> ancestors = v.ancestors;
  ancestors.push_back(canonical);
  plan.dirs.push_back(
      {v.dst_path, v.src_status.mode, v.src_status.mtime, v.dst_status.kind == PathKind::Dir});

  std::unordered_map<std::string, PathStatus> at_dst;
  // Both sides of this folder are listed at once (the look-ahead has usually listed
  // them already).
  ahead.start(v.rel_path, v.src_path, v.dst_path, v.dst_status.kind == PathKind::Dir);
  if (v.dst_status.kind == PathKind::Dir) {
    auto listing = ahead.take(dst_side, v.dst_path, false);
    VORN_CO_ASSIGN(auto listed, co_await std::move(listing));
    for (auto& e : listed) at_dst.emplace(std::move(e.name), e.status);
  }
  auto listing = ahead.take(src_side, v.src_path, !opts.links);
  VORN_CO_ASSIGN(auto listed, co_await std::move(listing));
  auto rel_of = [&](const std::string& name) {
    return v.rel_path.empty() ? name : fmt::format("{}/{}", v.rel_path, name);
  };
  // Part files under the names this copy derives (an earlier run's, cut off): kept while
  // the copy runs, since a run of it elsewhere may still write one.
  for (const auto& [name, st] : at_dst) {
    if (st.kind != PathKind::File || !is_part_name(name)) continue;
    const auto target = part_file_target(name);
    if (!target || is_excluded(opts.exclude, rel_of(*target), false)) continue;
    const std::string dst_file = join_side_path(dst_side, v.dst_path, *target);
    const std::string ours =
        copy_part_path(side_key(src_side), join_side_path(src_side, v.src_path, *target),
                       side_key(dst_side), dst_file);
    if (base_name(ours) != name) continue;
    ctx.stale_parts.emplace_back(join_side_path(dst_side, v.dst_path, name), dst_file);
  }
  if (opts.delete_ && v.dst_status.kind == PathKind::Dir) {
    std::set<std::string> names;
    for (const auto& e : listed) names.insert(e.name);
    std::vector<std::string> extra_names;
    for (const auto& [name, st] : at_dst) {
      if (names.contains(name)) continue;
      if (is_part_name(name)) continue;  // another copy's, maybe still running
      if (is_excluded(opts.exclude, rel_of(name), st.kind == PathKind::Dir)) continue;
      extra_names.push_back(name);
    }
    std::sort(extra_names.begin(), extra_names.end());
    for (const auto& name : extra_names) {
      ExtraEntry extra;
      extra.dst_path = join_side_path(dst_side, v.dst_path, name);
      extra.status = at_dst[name];
      extra.is_dir = extra.status.kind == PathKind::Dir;
      // What a removed folder holds is listed now, beside the listing that found it, so
      // that what another copy writes into it later keeps it.
      if (extra.is_dir && !opts.dry_run) {
        std::shared_ptr<HostContext> host;
        if (dst_side != nullptr) host = ctx.contexts.at(dst_side->host);
        auto listing = list_tree(std::move(host), extra.dst_path);
        VORN_CO_ASSIGN(extra.inside, co_await std::move(listing));
      }
      plan.extras.push_back(std::move(extra));
    }
  }
  for (const auto& e : listed) {
    // Another copy's part file is no file of the tree: a download would bring it back as
    // one, and it may still be written.
    if (is_part_name(e.name)) continue;
    const std::string rel = rel_of(e.name);
    if (is_excluded(opts.exclude, rel, e.status.kind == PathKind::Dir)) continue;
    std::string child_src = join_side_path(src_side, v.src_path, e.name);
    std::string child_dst = join_side_path(dst_side, v.dst_path, e.name);
    if (e.status.kind == PathKind::Missing || e.status.kind == PathKind::Other) {
      plan.skipped.push_back(
          fmt::format("{} ({})", display_side_path(src_side, child_src),
                      e.status.kind == PathKind::Missing ? "broken symlink" : "special file"));
      continue;
    }
    PathStatus child_dst_status;
    if (auto it = at_dst.find(e.name); it != at_dst.end()) child_dst_status = it->second;
    if (child_dst_status.kind == PathKind::Symlink && e.status.kind == PathKind::File &&
        !opts.links) {
      auto resolving = link_destination(dst_side, child_dst);
      child_dst = co_await std::move(resolving);
      auto looking = stat_path(dst_side, child_dst);
      VORN_CO_ASSIGN(child_dst_status, co_await std::move(looking));
    }
    // Only a folder looks at its ancestors (for loops): a file gets none, not a copy each.
    SourceVisit child{std::move(child_src),
                      std::move(child_dst),
                      rel,
                      e.status.kind == PathKind::Dir ? ancestors : std::vector<std::string>{},
                      e.status,
                      child_dst_status};
    auto visiting = collect_source_tree(ctx, ahead, std::move(child));
    VORN_CO_TRY(co_await std::move(visiting));
  }
  co_return Result<void>{};
}

asio::awaitable<std::string> entry_name(Side side, const std::string& path) {
  std::string name = base_name(path);
  if (name.empty() || name == "." || name == "..") {
    auto resolving = real_path(side, path);
    const std::string resolved = co_await std::move(resolving);
    name = resolved == path && side == nullptr ? "" : base_name(resolved);
    if (name == "." || name == "..") name.clear();
  }
  if (name.empty()) name = "root";
  co_return name;
}

bool ends_with_separator(std::string_view p) { return p.ends_with('/') || p.ends_with('\\'); }

// A source on a host that copies with sudo: root copies it into the staging folder
// and hands the copy to the login user, whose SFTP session reads it from there.
asio::awaitable<Result<std::string>> stage_source(PlanContext& ctx, Side side, std::size_t i,
                                                  const Endpoint& e, const std::string& name) {
  auto creating = create_staging_dir(side, ctx.staged);
  VORN_CO_ASSIGN(auto folder, co_await std::move(creating));
  const std::string sub = fmt::format("{}/s{}", folder, i);
  {
    auto making = make_dirs(side, sub);
    VORN_CO_TRY(co_await std::move(making));
  }
  auto looking = side->sftp->stat(sub);
  auto st = co_await std::move(looking);
  if (!st.ok())
    co_return Error(ErrorCode::kRemote, fmt::format("stat {}: {}", sub, st.error().text));
  const std::string target = fmt::format("{}/{}", sub, name);
  std::string script =
      fmt::format("cp {} -- {} {} && chown -R {}:{} {}", ctx.opts.links ? "-RPp" : "-RHp",
                  remote_path_arg(absolutize_remote_path(ctx.sudo_homes, e)), shell_quote(target),
                  st->uid.value_or(0), st->gid.value_or(0), shell_quote(target));
  auto running = run_root_script(side, std::move(script), "",
                                 fmt::format("read {}", endpoint_display(e)), kRootScriptLimit);
  VORN_CO_TRY(co_await std::move(running));
  co_return target;
}

// Where a destination that copies with sudo is, when the login user cannot look: root
// answers D (a folder), F (something else) or anything for nothing there.
asio::awaitable<Result<PathKind>> probe_as_root(PlanContext& ctx, Side dst) {
  const std::string arg = remote_path_arg(ctx.staging.absolute_dst);
  std::string script = fmt::format(
      "if [ -d {} ]; then echo D; elif [ -e {} ]; then echo F; else echo M; fi", arg, arg);
  auto running = run_root_script(dst, std::move(script), "",
                                 fmt::format("stat {}", endpoint_display(ctx.dst)), 60s);
  VORN_CO_ASSIGN(auto out, co_await std::move(running));
  const std::string answer(trim_unicode_whitespace(out).value_or(""));
  if (answer == "D") co_return PathKind::Dir;
  if (answer == "F") co_return PathKind::File;
  co_return PathKind::Missing;
}

// A source as the plan takes it: `contents_only` for a path ending in "." (its
// entries go into the destination, not the folder itself).
struct PreparedSource {
  std::string path;
  std::string name;
  Side side;
  bool contents_only;
  std::string display;
};

// Where the sources go: `dir_target` when they go into it rather than onto it.
struct Destination {
  Side side;
  bool sudo;
  std::string path;
  std::string display;
  PathKind kind;
  bool dir_target;
};

asio::awaitable<Result<std::vector<PreparedSource>>> prepare_sources(PlanContext& ctx) {
  std::vector<PreparedSource> sources;
  for (std::size_t i = 0; i < ctx.srcs.size(); ++i) {
    const Endpoint& e = ctx.srcs[i];
    PreparedSource p;
    p.side = ctx.side_of(e);
    p.path = working_path(e);
    p.contents_only = e.path == "." || e.path.ends_with("/.") || e.path.ends_with("\\.");
    auto naming = entry_name(p.side, p.path);
    p.name = co_await std::move(naming);
    p.display = endpoint_display(e);
    if (p.side != nullptr && p.side->sudo) {
      auto staging = stage_source(ctx, p.side, i, e, p.name);
      VORN_CO_ASSIGN(auto staged, co_await std::move(staging));
      p.path = std::move(staged);
    }
    sources.push_back(std::move(p));
  }
  co_return sources;
}

asio::awaitable<Result<Destination>> look_at_destination(PlanContext& ctx) {
  Destination to;
  to.side = ctx.dst_side;
  to.sudo = ctx.sudo_destination.has_value();
  to.path = working_path(ctx.dst);
  to.display = endpoint_display(ctx.dst);
  if (to.sudo) ctx.staging.absolute_dst = absolutize_remote_path(ctx.sudo_homes, ctx.dst);
  to.kind = PathKind::Missing;
  {
    auto looking = stat_path(to.side, to.path);
    auto dst_status = co_await std::move(looking);
    if (dst_status.ok()) {
      to.kind = dst_status->kind;
    } else if (!to.sudo) {
      co_return std::move(dst_status).error();
    } else {
      auto probing = probe_as_root(ctx, to.side);
      VORN_CO_ASSIGN(auto kind, co_await std::move(probing));
      to.kind = kind;
    }
  }
  to.dir_target =
      to.kind == PathKind::Dir || ends_with_separator(ctx.dst.path) || ctx.srcs.size() >= 2;
  if (to.dir_target && to.kind != PathKind::Dir && to.kind != PathKind::Missing) {
    co_return Error(ErrorCode::kUsage, fmt::format("{} is not a directory", to.display));
  }
  co_return to;
}

// The folder the plan writes into: the destination, or under sudo a staging folder
// (made now: it is the copy's own).
asio::awaitable<Result<std::string>> prepare_root(PlanContext& ctx, const Destination& to) {
  std::string root = to.path;
  if (to.sudo) {
    auto creating = create_staging_dir(to.side, ctx.staged);
    VORN_CO_ASSIGN(auto folder, co_await std::move(creating));
    root = fmt::format("{}/d", folder);
    ctx.staging.staged_root = root;
    if (!to.dir_target) {
      auto naming = entry_name(to.side, to.path);
      ctx.staging.single_name = co_await std::move(naming);
    }
    auto making = make_dirs(to.side, root);
    VORN_CO_TRY(co_await std::move(making));
  }
  co_return root;
}

// The root folder with its parents, made once the plan is known to be carried out (the
// plan's folders are made below it); in a dry run only looked at.
asio::awaitable<Result<void>> make_root(PlanContext& ctx, const Destination& to,
                                        const std::string& root) {
  if (to.sudo) co_return Result<void>{};
  const std::string folder = to.dir_target ? root : parent_side_path(to.side, root);
  if (folder.empty()) co_return Result<void>{};
  // A dry run makes nothing, but meets what making them would.
  auto making = make_dirs(to.side, folder, ctx.opts.dry_run);
  co_return co_await std::move(making);
}

// The canonical form of a path on a host that may not exist yet: the canonical path of
// its nearest existing folder with the rest joined on.
asio::awaitable<std::string> canonical_target(Side side, std::string path) {
  std::vector<std::string> rest;
  std::string at = std::move(path);
  for (std::size_t depth = 0; depth <= kMaxAncestors; ++depth) {
    auto lstating = lstat_path(side, at);
    auto st = co_await std::move(lstating);
    if (st.ok() && st->kind != PathKind::Missing) break;
    const std::string parent = remote_parent_path(at);
    if (parent == at) break;
    rest.push_back(base_name(at));
    at = parent;
  }
  auto resolving = real_path(side, at);
  std::string canonical = co_await std::move(resolving);
  for (auto it = rest.rbegin(); it != rest.rend(); ++it)
    canonical = join_side_path(side, canonical, *it);
  co_return canonical;
}

// One source into the plan. `final_path` is where the source ends up, which differs
// from where the plan writes only under sudo.
asio::awaitable<Result<void>> plan_source(PlanContext& ctx, const Destination& to,
                                          const std::string& root, const PreparedSource& s,
                                          std::vector<std::string>& finals,
                                          std::size_t& top_folders) {
  const Side dst = to.side;
  const std::string& F = to.sudo ? ctx.staging.absolute_dst : to.path;
  auto stating = stat_path(s.side, s.path);
  VORN_CO_ASSIGN(auto status, co_await std::move(stating));
  if (status.kind == PathKind::Missing) {
    co_return Error(ErrorCode::kNotFound, fmt::format("{}: no such file or directory",
                                                      display_side_path(s.side, s.path)));
  }
  std::string target;
  std::string final_path;
  if (to.dir_target && status.kind == PathKind::Dir && s.contents_only) {
    target = root;
    final_path = F;
  } else if (to.dir_target) {
    target = join_side_path(dst, root, s.name);
    final_path = join_side_path(dst, F, s.name);
  } else if (ctx.staging.single_name) {
    target = join_side_path(dst, root, *ctx.staging.single_name);
    final_path = ctx.staging.absolute_dst;
  } else {
    target = root;
    final_path = to.path;
  }
  if (!to.dir_target && status.kind == PathKind::Dir && to.kind == PathKind::File) {
    co_return Error(ErrorCode::kUsage,
                    fmt::format("cannot copy a directory onto file {}", to.display));
  }
  if (!to.dir_target && status.kind == PathKind::Dir && to.kind == PathKind::Missing &&
      !s.contents_only) {
    // The copy makes the folder; a rerun of the same request would go inside it.
    ctx.rerun_in_place =
        RerunInPlace{fmt::format("{}{}", s.display, ends_with_separator(s.display) ? "." : "/."),
                     to.display, s.name};
  }
  if (s.side != nullptr && dst != nullptr && s.side->host == dst->host) {
    auto resolving = real_path(s.side, s.path);
    const std::string S = co_await std::move(resolving);
    auto canonicalizing = canonical_target(dst, target);
    const std::string T = co_await std::move(canonicalizing);
    std::string S2 = S;
    while (S2.ends_with('/')) S2.pop_back();
    if (T == S || T.starts_with(S2 + "/")) {
      co_return Error(ErrorCode::kUsage,
                      fmt::format("cannot copy {} into itself", display_side_path(s.side, s.path)));
    }
  }
  PathStatus target_status;  // under sudo the install compares at the end
  if (!to.sudo) {
    auto lstating = lstat_path(dst, target);
    VORN_CO_ASSIGN(auto looked, co_await std::move(lstating));
    target_status = looked;
    if (target_status.kind == PathKind::Symlink && status.kind == PathKind::File &&
        !ctx.opts.links) {
      // A file is written where the link leads (the link stays), and the answer names
      // that file.
      auto resolving = link_destination(dst, target);
      target = co_await std::move(resolving);
      final_path = target;
      auto restating = stat_path(dst, target);
      VORN_CO_ASSIGN(target_status, co_await std::move(restating));
    } else if (target_status.kind == PathKind::Symlink && status.kind == PathKind::Dir) {
      // A folder given through a link is the folder it leads to: listed, compared and
      // cleaned of extras as that folder.
      auto restating = stat_path(dst, target);
      VORN_CO_ASSIGN(target_status, co_await std::move(restating));
    }
  }
  ctx.current_src_side = s.side;
  SourceVisit visit{s.path, target, "", {}, status, target_status};
  auto ex = co_await asio::this_coro::executor;
  ListingsAhead ahead(ctx, ex);
  auto collecting = collect_source_tree(ctx, ahead, std::move(visit));
  auto collected = co_await std::move(collecting);
  auto finishing = ahead.finish();
  co_await std::move(finishing);
  if (!collected.ok()) co_return std::move(collected).error();
  if (status.kind == PathKind::Dir) ++top_folders;
  finals.push_back(std::move(final_path));
  co_return Result<void>{};
}

// Where each source ends up, as the result names it: on a host written without sudo its
// canonical path, once the root folder is made.
asio::awaitable<std::vector<std::string>> name_targets(const Destination& to,
                                                       const std::vector<std::string>& finals) {
  std::vector<std::string> targets;
  for (const auto& final_path : finals) {
    if (to.side != nullptr && !to.sudo) {
      auto resolving = to.side->sftp->realpath(final_path);
      auto canon = co_await std::move(resolving);
      targets.push_back(canon.ok() ? display_side_path(to.side, *canon)
                                   : display_side_path(to.side, final_path));
    } else {
      targets.push_back(display_side_path(to.side, final_path));
    }
  }
  co_return targets;
}

// Two sources (or two merged folders) that would write one destination path: both
// would go through one part file and the copy would report success with mixed content.
Result<void> check_one_writer_per_path(const PlanContext& ctx, Side dst) {
  std::unordered_map<std::string, std::string> writers;
  auto claim = [&](const std::string& dst_path, Side side,
                   const std::string& src_path) -> Result<void> {
    const std::string from = display_side_path(side, src_path);
    auto [it, fresh] = writers.emplace(dst_path, from);
    if (fresh) return {};
    return Error(ErrorCode::kUsage, fmt::format("{} and {} would both be copied to {}", it->second,
                                                from, display_side_path(dst, dst_path)));
  };
  for (const auto& f : ctx.plan.files) VORN_TRY(claim(f.dst_path, f.src_side, f.src_path));
  for (const auto& l : ctx.plan.links)
    VORN_TRY(claim(l.dst_path, nullptr, fmt::format("link {}", l.target)));
  return {};
}

}  // namespace

asio::awaitable<Result<void>> plan_copy(PlanContext& ctx, std::vector<std::string>& targets,
                                        std::size_t& top_folders) {
  auto preparing = prepare_sources(ctx);
  VORN_CO_ASSIGN(const std::vector<PreparedSource> sources, co_await std::move(preparing));
  auto looking = look_at_destination(ctx);
  VORN_CO_ASSIGN(const Destination to, co_await std::move(looking));
  auto rooting = prepare_root(ctx, to);
  VORN_CO_ASSIGN(const std::string root, co_await std::move(rooting));
  std::vector<std::string> finals;
  // Local source files whose digests the copy will want are hashed while the walk lists
  // folders: those compared by content, and the unchanged ones when every file's digest
  // is wanted (the single file's or the single folder's digest, or the verification).
  ctx.digests_wanted = !ctx.opts.dry_run && (ctx.opts.verify || ctx.srcs.size() == 1);
  if (std::any_of(sources.begin(), sources.end(),
                  [](const PreparedSource& p) { return p.side == nullptr; })) {
    auto ex = co_await asio::this_coro::executor;
    ctx.hashes_ahead = std::make_shared<HashesAhead>(ex);
  }
  for (const auto& s : sources) {
    auto planning = plan_source(ctx, to, root, s, finals, top_folders);
    VORN_CO_TRY(co_await std::move(planning));
  }
  // A plan that would be refused on the way is refused here, before anything is
  // written, and a dry run says so too.
  VORN_CO_TRY(check_one_writer_per_path(ctx, to.side));
  VORN_CO_TRY(check_plan(ctx));
  {
    auto making = make_root(ctx, to, root);
    VORN_CO_TRY(co_await std::move(making));
  }
  auto naming = name_targets(to, finals);
  targets = co_await std::move(naming);
  co_return Result<void>{};
}

}  // namespace vorn
