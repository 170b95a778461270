#include "os/local_socket.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/current_process.hpp"
#include "os/file.hpp"
#include "os/user.hpp"

namespace vorn::os {
namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

bool fill_address(const std::string& path, sockaddr_un& addr, std::error_code& ec) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  static_assert(kMaxSocketPathBytes + 1 == sizeof addr.sun_path);
  if (path.size() > kMaxSocketPathBytes) {
    ec = errno_code(ENAMETOOLONG);
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

UniqueFd new_socket(std::error_code& ec) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ec = errno_code(errno);
  return UniqueFd(fd);
}

std::string octal(unsigned v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v != 0);
  return s;
}

}  // namespace

std::string socket_base() {
  const char* base = std::getenv("VORN_TEST_SOCKET_BASE");
  if (base != nullptr && base[0] == '/') return base;
  return "/tmp";
}

std::string shared_socket_dir() { return socket_base() + "/vorn-" + std::to_string(current_uid()); }

std::optional<std::string> runtime_socket_dir(std::size_t name_bytes) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  std::error_code ec;
  FileInfo info = lstat_path(runtime, ec);
  if (ec || info.kind != FileInfo::Kind::kDirectory || info.uid != current_uid() ||
      (info.mode & 022) != 0) {
    return std::nullopt;
  }
  std::string dir = runtime;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/vorn";
  // A socket cannot be bound there: the short shared folder serves instead.
  constexpr std::size_t kBindSuffix = 4;  // ".new", see listen_local_socket
  if (dir.size() + 1 + name_bytes + kBindSuffix > kMaxSocketPathBytes) return std::nullopt;
  return dir;
}

std::string socket_dir(std::size_t name_bytes) {
  if (std::optional<std::string> runtime = runtime_socket_dir(name_bytes)) return *runtime;
  return shared_socket_dir();
}

void ensure_socket_dir(const std::string& dir, SocketDirProblem& problem, std::error_code& ec) {
  ec.clear();
  problem = SocketDirProblem{dir};
  make_private_dir(dir, ec);
  if (ec) return;
  check_socket_dir(dir, problem, ec);
}

void check_socket_dir(const std::string& dir, SocketDirProblem& problem, std::error_code& ec) {
  ec.clear();
  problem = SocketDirProblem{dir};
  // Whether we made it or it was there: /tmp is shared, so only a real folder of ours
  // that nobody else can enter is used.
  FileInfo info = lstat_path(dir, ec);
  if (ec) return;
  problem.uid = info.uid;
  problem.mode = info.mode;
  problem.not_a_folder = info.kind != FileInfo::Kind::kDirectory;
  if (problem.not_a_folder || info.uid != current_uid() || (info.mode & 077) != 0) {
    ec = errno_code(EACCES);
  }
}

std::string socket_dir_problem_text(const SocketDirProblem& problem) {
  if (problem.not_a_folder) return problem.path + " is not a folder; refusing to use it";
  return problem.path + " is not a folder of ours (owner uid " + std::to_string(problem.uid) +
         ", mode " + octal(problem.mode) + "); refusing to use it";
}

UniqueFd connect_local_socket(const std::string& path, std::error_code& ec) {
  ec.clear();
  sockaddr_un addr;
  if (!fill_address(path, addr, ec)) return {};
  UniqueFd fd = new_socket(ec);
  if (ec) return {};
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ec = errno_code(errno == EWOULDBLOCK ? EAGAIN : errno);
    return {};
  }
  return fd;
}

UniqueFd listen_local_socket(const std::string& path, int backlog, std::error_code& ec) {
  ec.clear();
  sockaddr_un addr;
  if (!fill_address(path + ".new", addr, ec)) return {};
  // A socket left by a daemon that died: under the home's lock nobody else can be
  // starting, so one that refuses connections is ours to remove.
  std::error_code probe_ec;
  UniqueFd probe = connect_local_socket(path, probe_ec);
  if (!probe_ec) {
    ec = errno_code(EADDRINUSE);
    return {};
  }
  if (probe_ec.value() == ECONNREFUSED) {
    ::unlink(path.c_str());
  } else if (probe_ec.value() != ENOENT) {
    ec = probe_ec;
    return {};
  }
  UniqueFd fd = new_socket(ec);
  if (ec) return {};
  std::string temp = path + ".new";
  ::unlink(temp.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(temp.c_str(), 0600) != 0 || ::listen(fd.get(), backlog) != 0) {
    ec = errno_code(errno);
    ::unlink(temp.c_str());
    return {};
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ec = errno_code(errno);
    ::unlink(temp.c_str());
    return {};
  }
  return fd;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino)};
}

void unlink_if_same(const std::string& path, const FileIdentity& identity) {
  auto now = file_identity(path);
  if (now && *now == identity) ::unlink(path.c_str());
}

std::size_t bytes_waiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

bool read_would_wait(int fd) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::optional<PeerCredentials> peer_credentials(int fd, std::error_code& ec) {
  ec.clear();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ec = errno_code(errno);
    return std::nullopt;
  }
  return PeerCredentials{static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.pid)};
}

}  // namespace vorn::os
