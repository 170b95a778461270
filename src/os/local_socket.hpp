#pragma once
// The daemon's pipe on this system: a Unix-domain stream socket in a folder of
// our own (0700, owner and mode checked with lstat), the socket itself 0600: the
// user's runtime folder ($XDG_RUNTIME_DIR/vorn) when the login made a safe one, else
// /tmp/vorn-<uid>/. Peers are identified by SO_PEERCRED. Every descriptor made here
// is close-on-exec and non-blocking.

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "os/unique_fd.hpp"

namespace vorn::os {

/// Where the shared fallback folder is made: "/tmp", or the value of
/// VORN_TEST_SOCKET_BASE (tests keep their sockets and foreign folders under a folder
/// of their own).
std::string socket_base();

/// The fallback folder "{base}/vorn-{uid}". Another account can make that name first
/// in a shared /tmp; the folder is then refused, never used.
std::string shared_socket_dir();

/// The most bytes a socket's path may have (sockaddr_un's, less its terminating NUL).
inline constexpr std::size_t kMaxSocketPathBytes = 107;

/// "{XDG_RUNTIME_DIR}/vorn" when $XDG_RUNTIME_DIR is an absolute path to a real folder
/// (not a symlink) owned by us in which no other account may write, and short enough
/// for a socket named by `name_bytes` bytes (and the temporary name it is bound under)
/// inside it; none otherwise.
std::optional<std::string> runtime_socket_dir(std::size_t name_bytes);

/// Where a daemon started in this environment listens for a socket of `name_bytes`
/// bytes: runtime_socket_dir(), else shared_socket_dir(). $XDG_RUNTIME_DIR differs
/// between a desktop login, ssh, cron and CI, so this may differ between the clients of
/// one home: they find its running daemon through the address it records in the home,
/// not through this.
std::string socket_dir(std::size_t name_bytes);

/// Why the socket folder was refused.
struct SocketDirProblem {
  std::string path;
  unsigned uid = 0;
  unsigned mode = 0;
  bool not_a_folder = false;  // a symlink, a file, anything but a real folder
};

/// Makes the socket folder `dir` (0700) when missing, then check_socket_dir.
void ensure_socket_dir(const std::string& dir, SocketDirProblem& problem, std::error_code& ec);

/// lstat's the socket folder `dir`: it must be a real folder owned by us with no
/// access for group or others. A refusal sets ec to EACCES and fills `problem`; a
/// missing folder is ENOENT; other failures are the errno of the failing call.
void check_socket_dir(const std::string& dir, SocketDirProblem& problem, std::error_code& ec);

/// The text of a refused folder: "{path} is not a folder of ours (owner uid {}, mode
/// {:o}); refusing to use it" or "{path} is not a folder; refusing to use it".
std::string socket_dir_problem_text(const SocketDirProblem& problem);

/// Connects to the socket at `path` without waiting. ECONNREFUSED and ENOENT mean
/// nobody listens; EAGAIN means the listener's backlog is full (try again later).
UniqueFd connect_local_socket(const std::string& path, std::error_code& ec);

/// Binds and listens at `path` with mode 0600 (bound under a temporary name in the
/// same folder, then renamed into place). The caller holds the home's lock, so a
/// socket already at `path` that refuses connections is stale and is unlinked first;
/// one that accepts fails with EADDRINUSE.
UniqueFd listen_local_socket(const std::string& path, int backlog, std::error_code& ec);

/// The device and inode of the socket file at `path` (none when missing), to unlink
/// only our own socket at stop.
struct FileIdentity {
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::string& path);

/// Removes the socket at `path` when it is still the file `identity` names.
void unlink_if_same(const std::string& path, const FileIdentity& identity);

/// Bytes that can be read from the connected socket now without waiting (0 on error).
std::size_t bytes_waiting(int fd);
/// Whether a read of the connected socket would wait now: nothing has arrived and the
/// other end has not closed (false on an error, which the read then reports).
bool read_would_wait(int fd);

/// The user and process id of the other end of a connected Unix socket (SO_PEERCRED:
/// the credentials it had when it connected or listened).
struct PeerCredentials {
  unsigned uid = 0;
  unsigned pid = 0;
};
std::optional<PeerCredentials> peer_credentials(int fd, std::error_code& ec);

}  // namespace vorn::os
