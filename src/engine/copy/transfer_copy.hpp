#pragma once
// The copy engine's own state between planning and carrying out (transfer*.cpp only).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "engine/copy/transfer_impl.hpp"
#include "engine/copy/transfer_sudo.hpp"

namespace vorn {

class HashesAhead;

/// A source and destination as answers name them, for the rerun of a copy that made its
/// destination folder itself.
struct RerunInPlace {
  std::string source;       // SRC/. as a location
  std::string destination;  // DEST as a location
  std::string name;         // the name SRC would take inside DEST
};

/// `e` (an error of carrying out the plan) with the rerun that finishes the copy in place:
/// its hint says to give `r.source` as the source.
void name_rerun_in_place(Error& e, const RerunInPlace& r);
/// The hint of a copy cut short whose rerun must give `r.source` as the source.
std::string rerun_in_place_hint(const RerunInPlace& r);

struct PlanContext {
  std::vector<Endpoint> srcs;
  Endpoint dst;
  CopyOptions opts;
  std::optional<std::uint32_t> mode;
  std::map<std::string, std::shared_ptr<HostContext>> contexts;
  Side dst_side = nullptr;
  Side current_src_side = nullptr;  // the side of the source being walked
  CopyPlan plan;
  HomeTable sudo_homes;
  std::vector<StagedDir> staged;  // made by this copy, removed at its end
  /// The destination's host text when the destination is written through sudo; the
  /// plan then writes under `staging.staged_root`, installed by root at the end.
  std::optional<std::string> sudo_destination;
  StagedMapping staging;
  /// Local source files hashed while the walk goes on: those whose digest the copy
  /// will want anyway (compared by content, or left alone when the result or the
  /// verification needs every digest). None when no such file can come up.
  std::shared_ptr<HashesAhead> hashes_ahead;
  bool digests_wanted = false;  // of every file, unchanged ones too
  /// Set when the copy makes its destination folder itself, from one folder source given
  /// as SRC (not SRC/.) onto a path where nothing was: once that folder exists, the same
  /// request would copy SRC into it, so an answer of this copy cut short names SRC/. as
  /// the source of the rerun that finishes it.
  std::optional<RerunInPlace> rerun_in_place;
  bool root_made = false;  // ... and that folder has been made
  /// The hint that says how to run this copy again: kCopyAgainHint, or with SRC/.
  std::string again{kCopyAgainHint};
  /// Part files of earlier runs of this copy (its own tags) that the walk found in the
  /// destination's folders, each with the destination it stands for; those of files this
  /// run does not write are removed once it has finished.
  std::vector<std::pair<std::string, std::string>> stale_parts;

  Side side_of(const Endpoint& e) const {
    if (!e.host) return nullptr;
    auto it = contexts.find(*e.host);
    return it == contexts.end() ? nullptr : it->second.get();
  }
};

/// The change lines of a copy; the result lists the first 50.
inline constexpr std::size_t kChangeCap = 50;
struct ChangeLines {
  std::vector<std::string> lines;
  void cap_into(CopyResult& r) const;
};
/// "+ location" for a new file, "~ location" for any other.
std::string file_change_line(Side dst, std::string_view dst_path, FileAction action);

/// The host text of a side, "" for this machine.
inline std::string side_key(Side s) { return s ? s->host : ""; }

/// Local files hashed on the blocking pool in batches as they are handed over, beside
/// whatever else the copy does; their digests are what hashing them later would give.
class HashesAhead {
 public:
  explicit HashesAhead(asio::any_io_executor ex);
  ~HashesAhead();
  HashesAhead(const HashesAhead&) = delete;
  HashesAhead& operator=(const HashesAhead&) = delete;

  /// Hashes `path` (a local file) soon.
  void add(std::string path);
  /// Waits until every file handed over is hashed; after it, `find` answers.
  asio::awaitable<Result<void>> wait();
  /// After `wait`: none when `path` was not handed over; an empty digest when it was
  /// and could not be hashed.
  std::optional<std::optional<std::string>> find(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Digests by (host text of the source side, source path), for the planned files at
/// `positions`, one hashing run per source side. Local files that `ahead` has hashed
/// are taken from it.
using SourceDigests = std::map<std::pair<std::string, std::string>, std::string>;
asio::awaitable<Result<SourceDigests>> hash_source_files(const std::vector<PlannedFile>& files,
                                                         const std::vector<std::size_t>& positions,
                                                         HashesAhead* ahead = nullptr);

/// USAGE: the link at `link` (a location) would be made on this machine, where links
/// are not made; said before anything is copied.
Error links_not_made_here(std::string_view link);

/// The refusals the carrying out of `ctx`'s plan would meet, found in the plan itself
/// (names its scripts cannot carry), so that they come before anything is written and
/// a dry run gives them too.
Result<void> check_plan(const PlanContext& ctx);

/// Steps 1-4 of a copy: sources, destination, the plan and its checks, the root folders
/// (only then, and not in a dry run), the targets.
asio::awaitable<Result<void>> plan_copy(PlanContext& ctx, std::vector<std::string>& targets,
                                        std::size_t& top_folders);

/// The time the same-host script gets: 600 s, 1 s per whole 20 MiB, and 20 ms per file
/// (cp, hash and mv cost a few ms each per file: a tree of small files needs time too).
std::chrono::milliseconds same_host_limit(std::uint64_t bytes, std::size_t files);

/// Carries out a planned copy that is not a dry run, continuing the result so far.
asio::awaitable<Result<CopyResult>> execute_copy_plan(std::shared_ptr<PlanContext> ctx,
                                                      CopyResult result, ChangeLines changes,
                                                      PathTable expected, std::size_t top_folders);

/// The whole copy on prepared contexts: planning, comparison, dry run or execution.
asio::awaitable<Result<CopyResult>> copy_tree(std::shared_ptr<PlanContext> ctx);

}  // namespace vorn
