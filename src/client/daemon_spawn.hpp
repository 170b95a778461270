#pragma once
// Starting the daemon of a home: never from the executable the user ran but from a
// copy of it in the home's `run` folder, one per build ("vorn-daemon-{stamp}"),
// launched in a session of its own with /dev/null on its standard streams. The copy is
// a hard link to an executable nobody may write, else a clone where the file system
// makes them, else a file of its own (0700).

#include <string>

#include "core/home.hpp"
#include "core/result.hpp"
#include "os/child_process.hpp"

namespace vorn {

/// The copy's file name for the running build.
std::string daemon_copy_name();

/// Blocking (it may copy or hash both files): run it on the blocking pool.
/// Puts the copy of `executable` (empty: the running executable) in place unless an
/// identical one is there (a link to the executable, or a regular file of ours of the
/// same size that carries the executable's modification time or, failing that, has
/// the same SHA-256), deletes the copies of other builds and leftover temporary
/// files, and starts the copy with
/// "--home {home} daemon run". Returns the child, which nobody signals; the caller
/// watches it while it waits and then hands it to os::reap_in_background.
/// Errors: IO (the executable's path), IO "copy daemon executable: {}" (on a full
/// disk or quota with a hint naming the space needed and --no-daemon), DAEMON
/// "cannot start daemon: {}".
Result<os::DetachedChild> spawn_daemon_process(const DataHome& home,
                                               const std::string& executable);

}  // namespace vorn
