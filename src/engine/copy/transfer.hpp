#pragma once
// Copies of files and folder trees between this machine and hosts: the `copy`
// request's entry, and the pure helpers of planning (globs, excludes, path pieces,
// the tree digest) that tests and callers use directly.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/ipc/copy_records.hpp"
#include "core/result.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {

/// The hint of a copy cut short: what was copied stays, and so does the part file of a
/// file large enough to resume.
inline constexpr std::string_view kCopyAgainHint =
    "run the copy again (a file of 16 MiB or more resumes where it stopped)";

/// One host taking part in a copy: its connection and, when it copies through sudo,
/// the stored sudo password.
struct CopyHost {
  PooledConn conn;
  bool sudo = false;
  std::optional<std::string> password;
};

/// Hosts by the text the request names them with.
using CopyHostTable = std::map<std::string, CopyHost>;

/// The request's mode text as permission bits: octal digits with an optional leading
/// "+", at most 7777. USAGE "invalid mode '{}' (octal like 644)" otherwise.
Result<std::optional<std::uint32_t>> parse_copy_mode(const std::optional<std::string>& text);

/// The whole copy: sessions per host, planning, transfers, clean-up; the result with
/// its duration. `again`, when given, gets the hint that says how to run this copy again
/// so that it finishes what it began (kCopyAgainHint, or with SRC/. as the source when
/// the copy made its destination folder), for an answer made elsewhere (a stop that cuts
/// the copy off).
asio::awaitable<Result<CopyResult>> run_copy(std::optional<std::uint32_t> mode,
                                             CopyHostTable& hosts, std::vector<Endpoint> srcs,
                                             Endpoint dst, CopyOptions opts,
                                             std::string* again = nullptr);

/// What tests run in a copy between its plan and its first change (destination folders
/// listed, nothing deleted or written yet), to let something else happen there first:
/// given the copy's destination and options. Unset (none) in the program.
using CopyPlannedHook =
    std::function<asio::awaitable<void>(const Endpoint& dst, const CopyOptions& opts)>;
void set_copy_planned_hook(CopyPlannedHook hook);

/// Whether `pattern` ("?", "*" without "/", "**" across "/") matches all of `text`,
/// bytes compared exactly. Linear in pattern × text.
bool glob_match(std::string_view pattern, std::string_view text);

/// Whether one of the exclude patterns leaves out the entry at `rel` ("/"-separated,
/// relative to the copied root). A trailing "/" applies to folders only, a leading "/"
/// anchors at the root, a pattern without "/" tests the entry's own name.
bool is_excluded(const std::vector<std::string>& patterns, std::string_view rel, bool is_dir);

/// Path pieces. Remote paths are POSIX; local ones on this machine too ("\" is a name
/// character here), except that `base_name` treats "\" as a separator on both sides.
std::string remote_parent_path(std::string_view path);
std::string local_parent_path(std::string_view path);
std::string base_name(std::string_view path);
std::string join_local_path(std::string_view folder, std::string_view name);
/// The pieces of a "/"-separated path, in order, "" and "." pieces left out.
std::vector<std::string_view> path_pieces(std::string_view path);
/// The longest name a file system takes, in bytes (NAME_MAX, and NTFS's 255 units).
inline constexpr std::size_t kMaxNameBytes = 255;
/// "." + base name + "." + `tag` + ".vorn-part" beside the destination; the base name is
/// cut (at a character's boundary) so that the name fits in kMaxNameBytes.
std::string part_path(bool remote, std::string_view path, std::string_view tag);
/// The part file of a copy of `src_path` on `src_host` to `dst_path` on `dst_host` (""
/// for this machine): the same for every run of that copy on this machine, so that a
/// rerun finds what a run cut off left (and resumes it, for a large file), and another
/// for any other source or destination, so that copies of different files to one
/// destination never share one.
std::string copy_part_path(std::string_view src_host, std::string_view src_path,
                           std::string_view dst_host, std::string_view dst_path);
/// The tag of copy_part_path: the same for paths that differ only by "." pieces and
/// repeated "/", so that a rerun of a tree given as SRC/. finds what a run of SRC left.
std::string copy_part_tag(std::string_view src_host, std::string_view src_path,
                          std::string_view dst_host, std::string_view dst_path);
/// The destination name a part file name (".NAME.TAG.vorn-part", TAG 8 characters)
/// stands for; none for any other name.
std::optional<std::string> part_file_target(std::string_view part_name);
/// Whether a folder entry is a copy's own temporary: a part file, or the folder a root
/// install fills (".vorn-part." and 8 characters at the end). Copies neither list,
/// copy nor delete such entries of other copies.
bool is_part_name(std::string_view name);
/// The path the copy uses for an endpoint: local paths as given, host paths relative to
/// the login folder for "~" forms, "." for an empty one (also for "~/").
std::string working_path(const Endpoint& e);

/// SHA-256 over the sha256sum lines "{digest}  ./{rel}\n" of the items sorted by path.
std::string tree_digest(std::vector<std::pair<std::string, std::string>> items);

}  // namespace vorn
