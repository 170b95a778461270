#pragma once
// Owner-only files and folders in the data home: files are written atomically and
// are 0600 from their first byte; folders are 0700 and owned by us.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

/// Replaces `path` with exactly `bytes`: a fresh temporary file in the same folder
/// (created exclusively, 0600, never through a symlink), written and fsynced, then
/// renamed over the target, so readers see the old or the new content, never a mix.
/// The temporary file is removed on failure. Errors: IO "write {temp}: {}",
/// "rename {target}: {}".
Result<void> write_private_file(const std::string& path, std::string_view bytes);

/// write_private_file, then an fsync of the folder, so that the rename itself survives a
/// power loss (a record that must never be found empty or missing afterwards). Errors as
/// write_private_file, and IO "sync {folder}: {}".
Result<void> write_private_file_synced(const std::string& path, std::string_view bytes);

/// Creates `path` holding exactly `bytes` only if the name is free, atomically: other
/// processes see no file or the whole file, never an empty or partial one. Returns
/// false (and writes nothing) when the name already exists. Errors as
/// write_private_file, with "create {path}: {}" for a failure to place the name.
Result<bool> publish_private_file(const std::string& path, std::string_view bytes);

/// Creates a folder 0700 with every missing parent (also 0700); an existing folder, or
/// a symlink to one, is accepted as it is. Error: IO "create {path}: {}".
Result<void> create_private_dir(const std::string& path);

/// Creates a folder 0700 inside a parent that must exist (ENOENT otherwise); an existing
/// folder, or a symlink to one, is accepted as it is. For the folders inside the home:
/// made with their parents, they would bring back a home that was deleted. Error: IO
/// "create {path}: {}".
Result<void> create_private_subdir(const std::string& path);

/// Checks that the folder at `path` (not a symlink) is owned by the current user and
/// tightens a mode wider than 0700 to 0700. Errors: IO "{path} is owned by uid {}, not
/// by the current user (uid {})", "{path} is not a folder", "protect {path}: {}".
Result<void> protect_private_dir(const std::string& path);

/// The temporary name of an atomic write of `target`: its extension (the part of the
/// last component after the last full stop, unless that full stop is the first
/// character) replaced by "tmp{pid}-{seq}", or ".tmp{pid}-{seq}" appended when there
/// is none. hosts.toml -> hosts.tmp4242-1, .profile -> .profile.tmp4242-1.
std::string temp_path_for(std::string_view target, unsigned pid, std::uint64_t seq);

}  // namespace vorn
