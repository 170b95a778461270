#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/file.hpp"

namespace vorn::os {

bool File::lock_within(bool exclusive, std::chrono::milliseconds limit, std::error_code& ec) {
  ec.clear();
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The holders of these locks keep them for a write or two: the first pauses are short,
  // so that a lock taken a moment before costs no more than that moment.
  std::chrono::microseconds pause(200);
  for (;;) {
    if (::flock(fd_, operation) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      ec = std::error_code(errno, std::system_category());
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(5'000));
  }
}

bool File::lock_unless_kept(bool exclusive, std::chrono::milliseconds kept, std::error_code& ec,
                            std::optional<LockHolder>* keeper) {
  // A lock that goes from one holder to the next (a daemon and its clients taking turns)
  // is waited for however long the turns take; only a holder that keeps it throughout
  // ends the wait.
  std::optional<unsigned> last;
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    if (lock_within(exclusive, std::chrono::milliseconds(250), ec) || ec) return !ec;
    const std::optional<LockHolder> holder = flock_holder(*this);
    const auto now = std::chrono::steady_clock::now();
    const std::optional<unsigned> pid =
        holder ? std::optional<unsigned>(holder->pid) : std::nullopt;
    if (pid != last) {
      last = pid;
      since = now;
      continue;
    }
    if (now - since >= kept) {
      if (keeper != nullptr) *keeper = holder;
      return false;
    }
  }
}

std::optional<LockHolder> flock_holder(const File& file) {
  struct stat st {};
  if (!file.is_open() || ::fstat(file.fd(), &st) != 0) return std::nullopt;
  // Lines such as "3: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF"; a waiter's line
  // has "->" after the number. The device is major:minor in hex, the inode in decimal.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    in >> number >> kind;
    if (kind == "->") continue;
    if (!(in >> mode >> access >> pid >> where) || kind != "FLOCK" || pid <= 0) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) continue;
    LockHolder holder;
    holder.pid = static_cast<unsigned>(pid);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, holder.name);
    return holder;
  }
  return std::nullopt;
}

std::string lock_holder_text(const LockHolder& holder) {
  std::string text = "pid " + std::to_string(holder.pid);
  if (!holder.name.empty()) text += " (" + holder.name + ")";
  return text;
}

}  // namespace vorn::os
