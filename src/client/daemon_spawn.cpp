#include "client/daemon_spawn.hpp"

#include <dirent.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/version.hpp"
#include "os/current_process.hpp"
#include "os/file.hpp"
#include "os/user.hpp"

namespace vorn {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

constexpr std::string_view kCopyPrefix = "vorn-daemon-";

// What identifies one version of a file while nobody writes it in place (copies are
// replaced by rename, so a new copy is a new inode).
struct FileStamp {
  struct stat st {};
  bool same(const struct stat& o) const {
    return st.st_dev == o.st_dev && st.st_ino == o.st_ino && st.st_size == o.st_size &&
           st.st_mtim.tv_sec == o.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st_mtim.tv_nsec;
  }
};

// The pair last found equal (by hash or because this process wrote the copy). Guarded
// by `copying` in spawn_daemon_process.
FileStamp known_copy, known_exe;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A copy carries the modification time of the program it was made from (set when it
// is written, or once a hash has found the two equal), so that the next starts can
// trust it without reading either file. A later write to the copy moves its time, a
// truncation its size, a rebuild or an upgrade the program's time; only the owner
// can set a file's time back, and the owner could as well replace the program.
// Stamps the open copy `fd` when it is still the file `c` and the program has not
// changed since `e` was taken (a failure only costs the next start a hash).
void carry_program_time(int fd, const struct stat& c, const std::string& exe,
                        const struct stat& e) {
  struct stat now_c, now_e;
  if (::fstat(fd, &now_c) != 0 || !FileStamp{c}.same(now_c)) return;
  if (::stat(exe.c_str(), &now_e) != 0 || !FileStamp{e}.same(now_e)) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, e.st_mtim};
  (void)::futimens(fd, times);
}

// A copy is reused only when it is exactly the program we would write: a rebuild
// that kept its stamp, or a file someone else put there, is written again. A pair
// that the cheap signs cannot decide is hashed. Called under `copying`.
bool copy_is_current(const std::string& copy, const std::string& exe) {
  struct stat c, e;
  if (::lstat(copy.c_str(), &c) != 0 || !S_ISREG(c.st_mode) || c.st_uid != os::current_uid()) {
    return false;
  }
  if (::stat(exe.c_str(), &e) != 0 || e.st_size != c.st_size) return false;
  if (c.st_dev == e.st_dev && c.st_ino == e.st_ino) return true;  // a link: the file itself
  if (same_time(c.st_mtim, e.st_mtim)) return true;
  if (known_copy.same(c) && known_exe.same(e)) return true;
  // Opened before it is hashed, so that the time goes to the file that was read.
  std::error_code ec;
  os::File opened = os::File::open_read(copy, ec);
  if (ec) return false;
  auto dc = sha256_file(copy);
  auto de = sha256_file(exe);
  if (!dc.ok() || !de.ok() || *dc != *de) return false;
  known_copy.st = c;
  known_exe.st = e;
  carry_program_time(opened.fd(), c, exe, e);
  return true;
}

// A copy this process has just written is known to match without reading it back,
// provided the program was not replaced while it was copied (`before` is its state
// when the copy began).
void remember_written_copy(const std::string& copy, const std::string& exe,
                           const FileStamp& before) {
  struct stat c, e;
  if (::lstat(copy.c_str(), &c) != 0 || ::stat(exe.c_str(), &e) != 0 || !before.same(e)) return;
  known_copy.st = c;
  known_exe.st = e;
}

// A hard link shares the executable's inode, so it keeps the daemon off a file an
// upgrade may change only if nobody writes that file in place (a plain cp over it, a
// strip that keeps its links). Such writes need write permission: an executable that
// grants it to nobody is replaced by its upgrades instead (package managers, install
// and the linkers write a new file), and only root may write it all the same.
bool may_link(const struct stat& exe) {
  return (exe.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 && ::geteuid() != 0;
}

std::error_code copy_bytes(os::File& in, os::File& out) {
  std::error_code ec;
  std::vector<char> buf(1 << 20);
  for (std::uint64_t off = 0;;) {
    std::size_t n = in.read_at(off, buf.data(), buf.size(), ec);
    if (ec) return ec;
    if (n == 0) break;
    out.write_all(std::string_view(buf.data(), n), ec);
    if (ec) return ec;
    off += n;
  }
  return ec;
}

// The cheapest copy that later writes to the executable cannot reach: a hard link
// where may_link allows it (it also shares the executable's pages in memory with the
// user's other vorn processes), else a clone, whose blocks are shared copy-on-write,
// else the bytes. A copy of its own takes the program's time as it was before the
// first byte was read: a program written meanwhile has a later one, and the next
// start hashes the pair.
std::error_code copy_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  os::File in = os::File::open_read(from, ec);
  if (ec) return ec;
  struct stat st {};
  const bool known = ::fstat(in.fd(), &st) == 0;
  std::error_code link_ec;
  if (known && may_link(st) && os::link_new_name(from, to, link_ec)) return ec;
  os::File out = os::File::create_new(to, ec);
  if (ec) return ec;
  out.set_mode(0700, ec);
  if (ec) return ec;
  // A failed clone writes nothing: another file system, or one without clones.
  if (::ioctl(out.fd(), FICLONE, in.fd()) != 0) {
    ec = copy_bytes(in, out);
    if (ec) return ec;
  }
  if (known) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    (void)::futimens(out.fd(), times);
  }
  out.close(ec);
  return ec;
}

// The copy needs the program's size in the run folder: say so, and how to go on
// without a daemon, when the disk or the quota is full.
Error copy_error(const std::error_code& ec, const std::string& exe, const std::string& run_dir) {
  Error e = Error::io(fmt::format("copy daemon executable: {}", os_error_text(ec.value())));
  if (ec.value() != ENOSPC && ec.value() != EDQUOT) return e;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return e;
  const auto mib = (static_cast<std::uint64_t>(st.st_size) + (1u << 20) - 1) >> 20;
  return std::move(e).with_hint(
      fmt::format("the daemon runs from a copy of vorn in {}, which needs {} MiB there: free "
                  "that much space, or run vorn with --no-daemon",
                  run_dir, mib));
}

// "vorn-daemon-{stamp}.{pid}.tmp" of a client that is still running: it may be copying.
bool temp_of_live_client(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view digits = name.substr(dot + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      digits.size() > 9) {
    return false;
  }
  pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

void remove_other_copies(const std::string& run_dir, const std::string& keep) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(run_dir.c_str()));
  if (!dir) return;
  std::vector<std::string> doomed;
  while (dirent* e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name.size() >= kCopyPrefix.size() && name.starts_with(kCopyPrefix) && name != keep &&
        !temp_of_live_client(name)) {
      doomed.emplace_back(name);
    }
  }
  std::error_code ec;
  for (const auto& name : doomed) os::remove_file(run_dir + "/" + name, ec);
}

}  // namespace

std::string daemon_copy_name() { return std::string(kCopyPrefix) + build_stamp(); }

Result<os::DetachedChild> spawn_daemon_process(const DataHome& home,
                                               const std::string& executable) {
  std::error_code ec;
  std::string exe = executable;
  if (exe.empty()) {
    exe = os::executable_path(ec);
    if (ec) return Error::from_io(ec.value());
  }
  std::string name = daemon_copy_name();
  std::string copy = home.run_dir() + "/" + name;
  // The temporary name carries only the process id: the starts of one process take
  // turns (other processes use names of their own).
  static std::mutex copying;
  std::lock_guard turn(copying);
  if (!copy_is_current(copy, exe)) {
    std::string temp = fmt::format("{}.{}.tmp", copy, os::current_pid());
    FileStamp before;
    if (::stat(exe.c_str(), &before.st) != 0) before = FileStamp{};
    os::remove_file(temp, ec);
    if (std::error_code failed = copy_file(exe, temp)) {
      os::remove_file(temp, ec);
      return copy_error(failed, exe, home.run_dir());
    }
    // Another client may have put the same copy in place meanwhile: a failed rename
    // leaves that one.
    os::rename_path(temp, copy, ec);
    if (!ec) remember_written_copy(copy, exe, before);
    // A rename between two links of one file leaves both names: the temporary goes.
    os::remove_file(temp, ec);
  }
  remove_other_copies(home.run_dir(), name);

  os::SpawnOptions options;
  options.argv = {copy, "--home", home.root, "daemon", "run"};
  options.in = options.out = options.err = os::ChildStdio::null();
  options.new_session = true;
  os::ChildProcess child = os::ChildProcess::spawn(options, ec);
  if (ec) return Error(ErrorCode::kDaemon, fmt::format("cannot start daemon: {}", os_error_text(ec.value())));
  return std::move(child).detach();
}

}  // namespace vorn
