#include "os/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorn::os {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

FileInfo info_from(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileInfo::Kind::kSymlink;
  }
  info.uid = st.st_uid;
  info.mode = st.st_mode & 07777;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

// The folder that writes under `root` are resolved from (anchor_writes). Never freed:
// writers on any thread may still hold it until the process ends.
struct Mark {
  std::string name;
  dev_t device;
  ino_t inode;
};
struct Anchor {
  Anchor(std::string root_text, File held, std::vector<Mark> held_marks)
      : root(std::move(root_text)), folder(std::move(held)), marks(std::move(held_marks)) {}

  std::string root;  // without a trailing slash; "" for "/"
  File folder;
  std::vector<Mark> marks;
  // Once set, never cleared: a home seen going is not written again by this process.
  mutable std::atomic<bool> lost{false};
  // What changes the folder's own entries is queued here as it happens (inotify), so a
  // process that writes often (a daemon writes a dozen lines per request) asks the queue
  // instead of looking at every mark. Set only after some looks: a watch's teardown at
  // exit waits for the kernel's grace period, which a short-lived client would feel.
  // -1 until then or where none could be set (every check then looks); `blind` once the
  // kernel dropped the watch.
  mutable std::mutex watch_mutex;
  mutable int watch = -1;
  mutable int looks = 0;
  mutable bool blind = false;
};
std::atomic<const Anchor*> g_anchor{nullptr};
constexpr int kLooksBeforeWatch = 32;

bool marks_in_place(const Anchor& anchor) {
  for (const Mark& mark : anchor.marks) {
    struct stat st;
    if (::fstatat(anchor.folder.fd(), mark.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_dev != mark.device || st.st_ino != mark.inode) {
      anchor.lost.store(true, std::memory_order_release);
      return false;
    }
  }
  return true;
}

// Drains the watch's queue: whether anything came that calls for a look at the marks
// (a name of the folder removed, moved or replaced, the folder itself gone, events
// lost). Under watch_mutex.
bool watch_saw_change(const Anchor& anchor) {
  bool change = false;
  for (;;) {
    alignas(struct inotify_event) char buffer[4096];
    const ssize_t n = ::read(anchor.watch, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return change;
    if (n <= 0) {
      anchor.blind = true;
      return true;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if ((event->mask & IN_IGNORED) != 0) anchor.blind = true;
      change = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

// Whether the held folder still holds its marks as they were. Whatever empties it
// (`find -delete`, `rm -rf`) takes one of them early, and from the first one gone this
// process stops writing there: what it made again would keep the folder from going.
// The kernel queues a removal on the watch before the remover's call returns, so an
// empty queue says what a look would. A checker that finds the queue empty while
// another drains it waits for that one's look (the mutex): the change was seen, not
// yet told.
bool anchor_whole(const Anchor& anchor) {
  if (anchor.lost.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> hold(anchor.watch_mutex);
  if (anchor.lost.load(std::memory_order_acquire)) return false;
  if (anchor.watch >= 0 && !anchor.blind) {
    return watch_saw_change(anchor) ? marks_in_place(anchor) : true;
  }
  if (anchor.looks < kLooksBeforeWatch && ++anchor.looks == kLooksBeforeWatch) {
    // Set before the look that follows, so a change after that look is queued.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
      const std::string self = "/proc/self/fd/" + std::to_string(anchor.folder.fd());
      if (::inotify_add_watch(fd, self.c_str(),
                              IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF) >= 0) {
        anchor.watch = fd;
      } else {
        ::close(fd);
      }
    }
  }
  return marks_in_place(anchor);
}

// A name for the *at calls; `name` points into the caller's path text. `lost`: the path
// lies under an anchored folder that is no longer whole, and nothing may be written.
struct AtName {
  int dir;
  const char* name;
  bool lost = false;
};

AtName at_name(const std::string& path) {
  const Anchor* anchor = g_anchor.load(std::memory_order_acquire);
  if (anchor == nullptr || !path.starts_with(anchor->root)) return {AT_FDCWD, path.c_str()};
  const int dir = anchor->folder.fd();
  const std::size_t end = anchor->root.size();
  if (path.size() > end && path[end] != '/') {
    return {AT_FDCWD, path.c_str()};  // "/a/home2" is not under "/a/home"
  }
  if (!anchor_whole(*anchor)) return {dir, ".", true};
  if (path.size() == end) return {dir, "."};
  const std::size_t rest = path.find_first_not_of('/', end);
  if (rest == std::string::npos) return {dir, "."};
  return {dir, path.c_str() + rest};
}

// ENOENT for a write under a home that went: as if the folder were gone, which it is
// or is becoming.
bool refused(const AtName& at, std::error_code& ec) {
  if (!at.lost) return false;
  ec = std::error_code(ENOENT, std::system_category());
  return true;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The file_kind_category values: kFileKindBase + 2 * found + (a folder belonged there).
enum Found {
  kPlainFile,
  kFolderFound,
  kFifo,
  kSocket,
  kCharDevice,
  kBlockDevice,
  kSymlink,
  kOtherKind
};
constexpr int kFoundKinds = kOtherKind + 1;

Found found_kind(mode_t mode) {
  if (S_ISREG(mode)) return kPlainFile;
  if (S_ISDIR(mode)) return kFolderFound;
  if (S_ISFIFO(mode)) return kFifo;
  if (S_ISSOCK(mode)) return kSocket;
  if (S_ISCHR(mode)) return kCharDevice;
  if (S_ISBLK(mode)) return kBlockDevice;
  if (S_ISLNK(mode)) return kSymlink;
  return kOtherKind;
}

class FileKindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int value) const override { return file_kind_text(value); }
};

std::error_code kind_error(mode_t found, bool folder_wanted) {
  return {kFileKindBase + 2 * found_kind(found) + (folder_wanted ? 1 : 0), file_kind_category()};
}

// What an open that failed met at the name, when its kind explains the failure: a FIFO
// nobody reads (ENXIO for a write), a socket (ENXIO), a folder opened for writing
// (EISDIR), anything but a folder for open_dir (ENOTDIR). A symlink keeps its errno.
std::error_code explain_failed_open(const AtName& at, int flags, int err, bool folder_wanted) {
  if (err != ENXIO && err != EISDIR && err != ENOTDIR) return {};
  struct stat st;
  const int follow = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(at.dir, at.name, &st, follow) != 0 || S_ISLNK(st.st_mode)) return {};
  if (folder_wanted ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) return {};
  return kind_error(st.st_mode, folder_wanted);
}

}  // namespace

const std::error_category& file_kind_category() {
  static const FileKindCategory category;
  return category;
}

bool is_file_kind_error(int value) {
  return value >= kFileKindBase && value < kFileKindBase + 2 * kFoundKinds;
}

bool file_kind_wants_folder(int value) {
  return is_file_kind_error(value) && (value - kFileKindBase) % 2 == 1;
}

std::string file_kind_text(int value) {
  if (!is_file_kind_error(value)) return "not a file of the kind expected";
  static constexpr const char* kNames[kFoundKinds] = {
      "a plain file",       "a folder",       "a FIFO",          "a socket",
      "a character device", "a block device", "a symbolic link", "a file of another kind"};
  const std::string found = kNames[(value - kFileKindBase) / 2];
  return file_kind_wants_folder(value) ? found + " where a folder belongs"
                                       : found + ", not a regular file";
}

std::error_code not_a_regular_file_at(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return kind_error(st.st_mode, false);
}

std::error_code not_a_folder_at(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  return kind_error(st.st_mode, true);
}

void anchor_writes(const std::string& root, File folder, const std::vector<std::string>& marks) {
  std::string text = without_trailing_slashes(root);
  std::vector<Mark> held;
  for (const std::string& name : marks) {
    struct stat st;
    // A mark not there now cannot tell anything later.
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      held.push_back(Mark{name, st.st_dev, st.st_ino});
    }
  }
  // An earlier anchor is left as it is: a writer may be using it now.
  g_anchor.store(new Anchor(std::move(text), std::move(folder), std::move(held)),
                 std::memory_order_release);
}

void abandon_anchor() {
  if (const Anchor* anchor = g_anchor.load(std::memory_order_acquire)) {
    anchor->lost.store(true, std::memory_order_release);
  }
}

bool anchor_in_place(const std::string& root) {
  const Anchor* anchor = g_anchor.load(std::memory_order_acquire);
  if (anchor == nullptr || anchor->root != without_trailing_slashes(root)) return true;
  if (!anchor_whole(*anchor)) return false;
  // The held folder's inode cannot be reused while it is open: the same device and
  // inode at the path is that folder.
  struct stat held, now;
  if (::fstat(anchor->folder.fd(), &held) != 0 || ::stat(root.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

bool anchor_intact(const std::string& root) {
  const Anchor* anchor = g_anchor.load(std::memory_order_acquire);
  if (anchor == nullptr || anchor->root != without_trailing_slashes(root)) return true;
  return anchor_whole(*anchor);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File File::open_with(const std::string& path, int flags, std::error_code& ec) {
  return open_with(path, flags, 0600, Want::kRegular, ec);
}

File File::open_with(const std::string& path, int flags, unsigned mode, Want want,
                     std::error_code& ec) {
  ec.clear();
  // Reads go by the path; what may change a file goes where anchor_writes says.
  const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0;
  const AtName at = writes ? at_name(path) : AtName{AT_FDCWD, path.c_str()};
  if (refused(at, ec)) return File();
  // Non-blocking, so that the open itself never waits (that of a FIFO waits for its
  // other end); the reads and writes of a regular file ignore the flag.
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd;
  do {
    fd = ::openat(at.dir, at.name, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    ec = explain_failed_open(at, flags, err, want == Want::kFolder);
    if (!ec) ec = std::error_code(err, std::system_category());
    return File();
  }
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
    return File();
  }
  if (want == Want::kFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    ec = kind_error(st.st_mode, want == Want::kFolder);
    return File();
  }
  return file;
}

File File::create_new(const std::string& path, std::error_code& ec) {
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, ec);
}

File File::open_append(const std::string& path, std::error_code& ec) {
  return open_with(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, ec);
}

File File::open_append_readable(const std::string& path, std::error_code& ec) {
  return open_with(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, ec);
}

File File::open_existing_append_readable(const std::string& path, std::error_code& ec) {
  return open_with(path, O_RDWR | O_APPEND | O_NOFOLLOW, ec);
}

File File::open_existing_read_write(const std::string& path, std::error_code& ec) {
  return open_with(path, O_RDWR | O_NOFOLLOW, ec);
}

File File::open_read_write(const std::string& path, std::error_code& ec) {
  return open_with(path, O_RDWR | O_CREAT | O_NOFOLLOW, ec);
}

File File::open_truncate_public(const std::string& path, std::error_code& ec) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, Want::kRegular, ec);
}

File File::open_read(const std::string& path, std::error_code& ec) {
  return open_with(path, O_RDONLY, ec);
}

File File::open_dir(const std::string& path, std::error_code& ec) {
  return open_with(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0600, Want::kFolder, ec);
}

void File::write_all(std::string_view bytes, std::error_code& ec) {
  ec.clear();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return;
    }
    if (n == 0) {
      ec = std::error_code(EIO, std::system_category());
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t File::read_at(std::uint64_t offset, char* buf, std::size_t len, std::error_code& ec) {
  ec.clear();
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd_, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return done;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string File::read_all(std::error_code& ec) {
  std::string out;
  char buf[8192];
  for (;;) {
    std::size_t n = read_at(out.size(), buf, sizeof buf, ec);
    out.append(buf, n);
    if (ec || n < sizeof buf) return out;
  }
}

void File::sync(std::error_code& ec) {
  ec.clear();
  if (::fsync(fd_) != 0) ec = last_error();
}

void File::truncate(std::uint64_t size, std::error_code& ec) {
  ec.clear();
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) ec = last_error();
}

FileInfo File::info(std::error_code& ec) const {
  ec.clear();
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    ec = last_error();
    return {};
  }
  return info_from(st);
}

void File::set_mode(unsigned mode, std::error_code& ec) {
  ec.clear();
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) ec = last_error();
}

namespace {

void flock_waiting(int fd, int operation, std::error_code& ec) {
  ec.clear();
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) ec = last_error();
}

}  // namespace

void File::lock_exclusive(std::error_code& ec) { flock_waiting(fd_, LOCK_EX, ec); }

void File::lock_shared(std::error_code& ec) { flock_waiting(fd_, LOCK_SH, ec); }

void File::unlock(std::error_code& ec) { flock_waiting(fd_, LOCK_UN, ec); }

bool File::try_lock_exclusive(std::error_code& ec) {
  ec.clear();
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno != EWOULDBLOCK) ec = last_error();
  return false;
}

void File::close(std::error_code& ec) {
  ec.clear();
  if (fd_ < 0) return;
  // Linux releases the descriptor even when close reports an error: never retry it.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) ec = last_error();
}

void sync_folder(const std::string& path, std::error_code& ec) {
  ec.clear();
  const AtName at = at_name(path);
  if (refused(at, ec)) return;
  int fd;
  do {
    fd = ::openat(at.dir, at.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = last_error();
    return;
  }
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
}

bool make_private_dir(const std::string& path, std::error_code& ec) {
  ec.clear();
  const AtName at = at_name(path);
  if (refused(at, ec)) return false;
  if (::mkdirat(at.dir, at.name, 0700) == 0) return true;
  if (errno != EEXIST) ec = last_error();
  return false;
}

bool ends_mid_line(const File& file, std::uint64_t size) {
  if (size == 0 || !file.is_open()) return false;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(file.fd(), &last, 1, static_cast<off_t>(size - 1));
  } while (n < 0 && errno == EINTR);
  return n == 1 && last != '\n';
}

FileInfo lstat_path(const std::string& path, std::error_code& ec) {
  ec.clear();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    ec = last_error();
    return {};
  }
  return info_from(st);
}

FileInfo stat_path(const std::string& path, std::error_code& ec) {
  ec.clear();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ec = last_error();
    return {};
  }
  return info_from(st);
}

FileInfo stat_for_writing(const std::string& path, std::error_code& ec) {
  ec.clear();
  const AtName at = at_name(path);
  if (refused(at, ec)) return {};
  struct stat st;
  if (::fstatat(at.dir, at.name, &st, 0) != 0) {
    ec = last_error();
    return {};
  }
  return info_from(st);
}

void rename_path(const std::string& from, const std::string& to, std::error_code& ec) {
  ec.clear();
  const AtName a = at_name(from);
  const AtName b = at_name(to);
  if (refused(a, ec) || refused(b, ec)) return;
  if (::renameat(a.dir, a.name, b.dir, b.name) != 0) ec = last_error();
}

void remove_file(const std::string& path, std::error_code& ec) {
  ec.clear();
  const AtName at = at_name(path);
  if (refused(at, ec)) return;
  if (::unlinkat(at.dir, at.name, 0) != 0) ec = last_error();
}

bool link_new_name(const std::string& existing, const std::string& new_name, std::error_code& ec) {
  ec.clear();
  const AtName a = at_name(existing);
  const AtName b = at_name(new_name);
  if (refused(a, ec) || refused(b, ec)) return false;
  if (::linkat(a.dir, a.name, b.dir, b.name, 0) == 0) return true;
  if (errno != EEXIST) ec = last_error();
  return false;
}

std::string real_path(const std::string& path, std::error_code& ec) {
  ec.clear();
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    ec = last_error();
    return {};
  }
  return resolved.get();
}

std::string current_dir(std::error_code& ec) {
  ec.clear();
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    ec = last_error();
    return {};
  }
  return cwd.get();
}

}  // namespace vorn::os
