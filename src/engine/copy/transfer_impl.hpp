#pragma once
// The copy's inner records and operations, shared by the transfer*.cpp files only.
// A side is where a path lives: nullptr for this machine, or a host's context.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/ipc/copy_records.hpp"
#include "core/result.hpp"
#include "engine/copy/transfer.hpp"
#include "engine/ssh/sftp.hpp"

namespace vorn {

class Sha256State;

/// One host during one copy: its text, connection and SFTP session, and whether root's
/// paths are reached through sudo there (with the stored password, wiped with the context).
struct HostContext {
  std::string host;
  PooledConn conn;
  std::unique_ptr<SftpClient> sftp;
  bool posix_rename = false;  // the session's VERSION listed posix-rename@openssh.com
  bool sudo = false;
  std::optional<std::string> sudo_password;
  // A digest run found no SHA-256 program on the host: its digests are missing for that
  // reason, not because a file was unreadable.
  bool no_sha256 = false;
  HostContext() = default;
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;
  ~HostContext();
};

using Side = HostContext*;  // nullptr: this machine

enum class PathKind { File, Dir, Missing, Other, Symlink };

/// Which file an entry on this machine is, and when its status last changed: a file
/// put in its place (a rename onto it) or written since has another.
struct LocalIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const LocalIdentity&) const = default;
};

struct PathStatus {
  PathKind kind = PathKind::Missing;
  bool is_link = false;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mtime;
  std::optional<std::uint32_t> mode;      // remote paths only
  std::optional<LocalIdentity> identity;  // paths on this machine only
};

struct ListedEntry {
  std::string name;
  PathStatus status;
};

enum class FileAction : std::uint8_t { New = 0, Changed = 1, Same = 2, Compare = 3 };

struct PlannedDir {
  std::string dst_path;
  std::optional<std::uint32_t> src_mode;
  std::optional<std::uint32_t> src_mtime;
  bool dst_was_dir = false;
};

struct PlannedFile {
  std::string src_path;
  std::string dst_path;
  std::string rel_path;
  PathStatus src_status;
  PathStatus dst_status;
  Side src_side = nullptr;
  FileAction action = FileAction::New;
};

struct PlannedLink {
  std::string dst_path;
  std::string target;
  bool dst_existed = false;
};

/// An entry at `path` as a listing saw it.
struct SeenEntry {
  std::string path;
  PathStatus status;
};

/// A destination entry the source does not have, as the listing saw it: it is removed
/// only while it is still that entry. A folder's entries are listed too (not in a dry
/// run), deepest first, so that one written into it meanwhile keeps it.
struct ExtraEntry {
  std::string dst_path;
  bool is_dir = false;
  PathStatus status;
  std::vector<SeenEntry> inside;
};

struct CopyPlan {
  std::vector<PlannedDir> dirs;
  std::vector<PlannedFile> files;
  std::vector<PlannedLink> links;
  std::vector<ExtraEntry> extras;
  std::vector<std::string> skipped;
};

inline constexpr std::uint64_t kSizeNotTold = UINT64_MAX;

/// A source file as the copy saw it once it had read it to its end (its descriptor's or
/// handle's status): compared with the plan before the copy is renamed into place.
struct SourceEnd {
  std::uint64_t size = 0;  // kSizeNotTold: a server that does not say
  std::optional<std::uint32_t> mtime;
  bool modified_while_open = false;  // this machine: its time moved while it was read
};

/// How a source differs from the file the plan saw: why, and, for one that only grew past
/// the planned size once every planned byte was read, by how many bytes.
struct SourceChange {
  std::string why;
  std::uint64_t grown_by = 0;  // 0: not only grown
};

/// How a source is not the file the plan saw, given the bytes read from it (up to the
/// planned size) and how it looked at the end of the reads; none when it is.
std::optional<SourceChange> source_change(const PathStatus& planned, std::uint64_t read,
                                          const SourceEnd& end);

/// A small local file read whole ahead of its copy, and how it looked then.
struct WholeFile {
  std::string content;
  SourceEnd seen;
};

struct FileCopyOutcome {
  std::optional<std::string> sha256;
  std::optional<std::string> warning;
  std::uint64_t bytes = 0;
  bool resumed = false;
  /// Remarks on how the file was copied (a source that grew meanwhile, a destination that
  /// another copy of the same source put in place first), for the result's warnings.
  std::vector<std::string> notes;
};

/// Sizes the transfer works with.
inline constexpr std::uint64_t kResumeThreshold = 16 * 1024 * 1024;
inline constexpr std::size_t kCopyChunk = 256 * 1024;
inline constexpr std::size_t kCopyWindow = 8;  // files in flight

// transfer_side.cpp: paths on either side.
/// Bytes a host printed, as UTF-8 (invalid sequences replaced) without surrounding space.
std::string trimmed_text(std::string_view bytes);
std::string display_side_path(Side side, std::string_view path);
std::string join_side_path(Side side, std::string_view folder, std::string_view name);
std::string parent_side_path(Side side, std::string_view path);
Error classify_io_error(Side side, std::string_view op, std::string_view path,
                        std::string_view cause);
Error classify_sftp_error(Side side, std::string_view op, std::string_view path,
                          const SftpError& cause);
Error classify_error_text(Side side, std::string_view op, std::string_view path,
                          std::string_view cause);
/// Where a step that changes a host's files (create, write, close, chmod, rename, mkdir)
/// failed, for a look into a failure the server gave no reason for.
struct WriteSite {
  std::string folder;                   // the folder the step writes in
  std::uint64_t need = 0;               // bytes the step still had to store there
  std::optional<std::string> replaced;  // a rename's target, which may be a mount point
  std::string in_place;                 // the hint for writing `replaced` in place
};
/// The site of a step that makes something in `folder` (a folder, a file).
inline WriteSite site_in(std::string folder) {
  WriteSite site;
  site.folder = std::move(folder);
  return site;
}
/// classify_sftp_error, except for a bare "Failure" (SFTP version 3 has no word for a full
/// disk, a read-only filesystem or a mount point): the filesystem of `site.folder` is
/// looked at (statvfs@openssh.com), and the error names what it finds, with a hint, or
/// says that the server gave no reason.
asio::awaitable<Error> classify_write_error(Side side, std::string op, std::string path,
                                            SftpError cause, WriteSite site);
/// The error of a rename onto `path`, a mount point (EBUSY), which no rename replaces.
Error mount_point_error(Side side, std::string_view path, std::string_view in_place);
/// A size for messages: "N bytes", or in KiB, MiB or GiB with one decimal.
std::string size_text(std::uint64_t bytes);
PathStatus status_from_attrs(const sftp::Attrs& a);
asio::awaitable<Result<PathStatus>> stat_path(Side side, std::string path);
asio::awaitable<Result<PathStatus>> lstat_path(Side side, std::string path);
asio::awaitable<std::string> real_path(Side side, std::string path);
/// The folder with its missing parents; with `look_only`, only the refusal making them
/// would meet (something other than a folder on the way), for a dry run.
asio::awaitable<Result<void>> make_dirs(Side side, std::string path, bool look_only = false);
asio::awaitable<Result<void>> set_mode(Side side, std::string path, std::uint32_t mode);
asio::awaitable<bool> set_times(Side side, std::string path, std::uint32_t t);
asio::awaitable<Result<std::vector<ListedEntry>>> list_directory(Side side, std::string folder,
                                                                 bool follow_links);
/// A local folder's listing as list_directory gives it, blocking the caller.
Result<std::vector<ListedEntry>> list_local_directory(const std::string& folder, bool follow_links);
asio::awaitable<Result<std::string>> read_link(Side side, std::string path);
/// Where a file written at `path` through the links there lands, as `file write` writes
/// it: every link followed, a missing target included, in its folder's canonical form;
/// `path` itself when that folder does not exist or the links cannot be read.
asio::awaitable<std::string> link_destination(Side side, std::string path);
/// Every entry below `folder` (none of them followed) but other copies' temporaries,
/// each before the folder it is in; `host` none for this machine.
asio::awaitable<Result<std::vector<SeenEntry>>> list_tree(std::shared_ptr<HostContext> host,
                                                          std::string folder);

// transfer_plan.cpp
FileAction file_action(const PathStatus& src, const PathStatus& dst, bool all, bool checksum,
                       bool sudo_dst);

// transfer_hash.cpp
asio::awaitable<Result<std::string>> hash_file_prefix(Side side, std::string path, std::uint64_t n);
/// The digest of a local file's first `n` bytes, as `hash_file_prefix` gives it, in a
/// state that goes on over the bytes after them.
asio::awaitable<Result<std::shared_ptr<Sha256State>>> hash_local_prefix(std::string path,
                                                                        std::uint64_t n);
/// Paths that could not be hashed are left out; a host that has no SHA-256 program
/// gets `no_sha256` set.
asio::awaitable<Result<PathTable>> remote_sha256_files(Side side, std::vector<std::string> paths);
/// Why digests are missing, as far as hosts without a SHA-256 program explain it: "NAME
/// has no SHA-256 program (...)" for each such host among `sides` (once each, "; "
/// between them); empty when none of them explains it.
std::string no_sha256_cause(const std::vector<Side>& sides);
/// The digest and the path of one line of sha256sum's output (escaped names decoded).
std::optional<std::pair<std::string, std::string>> parse_sha256sum_line(std::string_view line);

// transfer_file.cpp
/// `whole`: the content of a local source read beforehand, when it was read to its end.
/// A source that is not the file the plan saw once it was read (shrunk, grown, written
/// to) fails with BUSY, and nothing is renamed into place.
asio::awaitable<Result<FileCopyOutcome>> copy_file_task(
    std::optional<std::uint32_t> mode, const PlannedFile& file, Side dst_side,
    std::optional<WholeFile> whole = std::nullopt);
/// Whether a copy of this process writes the part file `part` on `dst_side` now.
bool part_written_here(Side dst_side, const std::string& part);
/// A local regular file of at most `max` bytes read to its end (blocking); none when it
/// cannot be opened or read, is no regular file or is larger: its copy then opens it
/// itself and reports what it finds.
std::optional<WholeFile> read_whole_local_file(const std::string& path, std::uint64_t max);

}  // namespace vorn
