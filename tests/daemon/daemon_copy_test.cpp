// The daemon's copy of the executable in a home's run folder costs no second copy of
// the bytes where it need not: a hard link to an executable nobody may write, a clone
// where the file system makes them, and the bytes otherwise; whichever it is, a later
// write to the executable does not reach it. Each start runs in a client process of its
// own (daemon_client spawn), as root or as a test user, with a small program in place
// of vorn.

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/version.hpp"
#include "daemon/daemon_fixture.hpp"
#include "harness/process_run.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

#define COPY_REQUIRE_ROOT()                                                          \
  if (::geteuid() != 0) {                                                            \
    if (in_ci()) FAIL() << "these tests start clients as another user: run as root"; \
    GTEST_SKIP() << "these tests start clients as another user: run as root";        \
  }

// The daemon's stand-in: /bin/true with 4 MiB after it, which the loader never reads,
// so that a copy of the bytes shows.
void write_program(const fs::path& p, unsigned mode, uid_t owner, char filler = 'v') {
  write_file(p, read_file("/bin/true") + std::string(4 << 20, filler));
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// The words that run a program as `user` (null: root, none).
std::vector<std::string> as_user(const passwd* user) {
  if (user == nullptr) return {};
  return {"setpriv", "--reuid=" + std::to_string(user->pw_uid),
          "--regid=" + std::to_string(user->pw_gid), "--clear-groups"};
}

// One start by a client process, as `user` (null: root): "ok" or what went wrong.
std::string start_as(const passwd* user, const fs::path& home, const fs::path& exe) {
  std::vector<std::string> argv = as_user(user);
  for (const std::string& a :
       {kClientExe, home.string(), exe.string(), build_version(), std::string("spawn")}) {
    argv.push_back(a);
  }
  const ProgramRun run = run_program(argv);
  return run.out + run.err;
}

// The copy a start left in the home's run folder; empty (and a failure) unless there
// is exactly one entry of the copy family.
fs::path copy_in(const fs::path& home) {
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(home / "run")) {
    if (e.path().filename().string().starts_with("vorn-daemon-")) copies.push_back(e.path());
  }
  if (copies.size() == 1) return copies.front();
  ADD_FAILURE() << copies.size() << " entries of the copy family in " << home / "run";
  return {};
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

bool same_file(const fs::path& a, const fs::path& b) {
  const struct stat x = stat_of(a), y = stat_of(b);
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Whether every block of the file is shared with another file, as a clone's are.
bool blocks_shared(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr unsigned kExtents = 256;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  const bool mapped = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
  ::close(fd);
  if (!mapped || map->fm_mapped_extents == 0) return false;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) == 0) return false;
  }
  return true;
}

// Whether anyone opened or read a file since the watch began (inotify), for a start
// that must decide from the files' attributes alone.
class ReadWatch {
 public:
  explicit ReadWatch(const fs::path& p) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_ACCESS), 0) << p;
  }
  ~ReadWatch() { ::close(fd_); }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;
  bool touched() const {
    std::array<char, 4096> events;
    return ::read(fd_, events.data(), events.size()) > 0;
  }

 private:
  int fd_;
};

// A loop-mounted btrfs of its own, a file system that makes clones.
class CloningDisk {
 public:
  static std::unique_ptr<CloningDisk> mount(std::string* why) {
    std::unique_ptr<CloningDisk> disk(new CloningDisk());
    const std::string image = (disk->dir_ / "disk.img").string();
    const std::string point = disk->path().string();
    fs::create_directory(point);
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"truncate", "-s", "160M", image},
          std::vector<std::string>{"mkfs.btrfs", "-q", "-f", image},
          std::vector<std::string>{"mount", "-o", "loop", image, point}}) {
      const ProgramRun run = run_program(step);
      if (run.exit_code != 0) {
        *why = step.front() + ": " + run.err;
        return nullptr;
      }
    }
    disk->mounted_ = true;
    return disk;
  }
  ~CloningDisk() {
    if (mounted_) run_program({"umount", "-l", path().string()});
  }
  fs::path path() const { return dir_ / "mnt"; }

 private:
  CloningDisk() = default;
  TempDir dir_;
  bool mounted_ = false;
};

TEST(DaemonCopy, ALinkOnlyToAnExecutableNobodyMayWrite) {
  COPY_REQUIRE_ROOT();
  const passwd* user = ::getpwnam("vorntest");
  ASSERT_NE(user, nullptr) << "scripts/setup makes the test user vorntest";
  VORN_SMALL_DISK(elsewhere, 32 << 20);
  ASSERT_EQ(::chmod(elsewhere->path().c_str(), 0755), 0);
  struct Case {
    const char* what;
    bool as_root;
    unsigned mode;
    bool other_file_system;
    bool linked;
  };
  const Case cases[] = {
      {"nobody may write it: its upgrades replace it", false, 0555, false, true},
      {"its owner may write it in place", false, 0755, false, false},
      {"root writes it whatever its mode", true, 0555, false, false},
      {"no link across file systems: the bytes", false, 0555, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::chown(dir.str().c_str(), user->pw_uid, user->pw_gid), 0);
    const fs::path exe =
        (c.other_file_system ? elsewhere->path() : dir.path()) / ("vorn" + std::to_string(n++));
    write_program(exe, c.mode, user->pw_uid);
    const fs::path home = dir / "home";
    const passwd* who = c.as_root ? nullptr : user;
    ASSERT_EQ(start_as(who, home, exe), "ok");
    const fs::path copy = copy_in(home);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(same_file(copy, exe), c.linked);
    EXPECT_TRUE(read_file(copy) == read_file(exe));
    // The next client's start finds the copy current and leaves it as it is, with no
    // temporary file beside it.
    const ino_t first = stat_of(copy).st_ino;
    ASSERT_EQ(start_as(who, home, exe), "ok");
    EXPECT_EQ(copy_in(home), copy);
    EXPECT_EQ(stat_of(copy).st_ino, first);
  }
}

TEST(DaemonCopy, ACloneSharesTheBlocksButNotLaterWrites) {
  COPY_REQUIRE_ROOT();
  std::string why;
  auto disk = CloningDisk::mount(&why);
  if (!disk) {
    if (in_ci()) FAIL() << "no btrfs loop mount: " << why;
    GTEST_SKIP() << "no btrfs loop mount (needs root, loop devices and btrfs-progs): " << why;
  }
  // Writable by its owner, so no link: the clone is what keeps it cheap.
  const fs::path exe = disk->path() / "vorn";
  write_program(exe, 0755, 0);
  const fs::path home = disk->path() / "home";
  ASSERT_EQ(start_as(nullptr, home, exe), "ok");
  const fs::path copy = copy_in(home);
  ASSERT_FALSE(copy.empty());
  EXPECT_FALSE(same_file(copy, exe));
  EXPECT_TRUE(blocks_shared(copy));
  const std::string first = read_file(exe);
  EXPECT_TRUE(read_file(copy) == first);

  // An upgrade that writes the executable in place, as cp does, leaves the copy as
  // it was; the next start finds it stale by its digest (the size is the same) and
  // puts a copy of the new program in place.
  write_program(exe, 0755, 0, 'w');
  const std::string second = read_file(exe);
  ASSERT_EQ(second.size(), first.size());
  EXPECT_TRUE(read_file(copy) == first);
  ASSERT_EQ(start_as(nullptr, home, exe), "ok");
  EXPECT_TRUE(read_file(copy_in(home)) == second);
}

// A start finds a copy current from the attributes of the two files, without reading
// either (hashing both made a start in a home that had its copy half again as slow as
// one in a fresh home); a copy that differs from the program is still written again, a
// pair the attributes cannot settle is hashed, and the start after either is cheap.
// Root writes the program, so the copy is a file of its own.
TEST(DaemonCopy, ACopyIsTrustedWithoutReadingOnlyWhileItMatches) {
  COPY_REQUIRE_ROOT();
  struct Case {
    const char* what;
    void (*change)(const fs::path& exe, const fs::path& copy);
    bool written_again;
  };
  const Case cases[] = {
      {"the copy written over in place, same size",
       [](const fs::path&, const fs::path& copy) {
         write_file(copy, read_file("/bin/true") + std::string(4 << 20, 'x'));
       },
       true},
      {"the copy cut short",
       [](const fs::path&, const fs::path& copy) { fs::resize_file(copy, 4096); }, true},
      {"the program rebuilt in place, same size",
       [](const fs::path& exe, const fs::path&) { write_program(exe, 0755, 0, 'w'); }, true},
      {"the same bytes without the program's time (an older vorn's copy)",
       [](const fs::path&, const fs::path& copy) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
       },
       false},
      {"the program's time moved, same bytes",
       [](const fs::path& exe, const fs::path&) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
         ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path exe = dir / "vorn";
    write_program(exe, 0755, 0);
    const fs::path home = dir / "home";
    ASSERT_EQ(start_as(nullptr, home, exe), "ok");
    const fs::path copy = copy_in(home);
    ASSERT_FALSE(copy.empty());
    c.change(exe, copy);
    const ino_t changed = stat_of(copy).st_ino;
    ASSERT_EQ(start_as(nullptr, home, exe), "ok");
    ASSERT_EQ(copy_in(home), copy);
    EXPECT_EQ(stat_of(copy).st_ino != changed, c.written_again);
    EXPECT_TRUE(read_file(copy) == read_file(exe));
    ReadWatch program(exe);
    ASSERT_EQ(start_as(nullptr, home, exe), "ok");
    EXPECT_FALSE(program.touched()) << "the start read the program";
    EXPECT_EQ(copy_in(home), copy);
  }
}

// A home on a full disk: the failed copy leaves nothing behind, and the hint names
// the space the copy needs and the way to go on without a daemon.
TEST(DaemonCopy, AFullDiskNamesTheSpaceNeededAndNoDaemon) {
  COPY_REQUIRE_ROOT();
  VORN_SMALL_DISK(disk, 2 << 20);
  TempDir dir;
  const fs::path exe = dir / "vorn";
  write_program(exe, 0755, 0);
  const auto mib = (fs::file_size(exe) + (1 << 20) - 1) >> 20;
  const fs::path home = disk->path() / "home";
  EXPECT_EQ(start_as(nullptr, home, exe),
            "error copy daemon executable: No space left on device (os error 28) | the daemon "
            "runs from a "
            "copy of vorn in " +
                (home / "run").string() + ", which needs " + std::to_string(mib) +
                " MiB there: free that much space, or run vorn with --no-daemon");
  for (const auto& e : fs::directory_iterator(home / "run")) {
    ADD_FAILURE() << "left behind: " << e.path();
  }
}

// A client whose home was replaced after it started puts no copy into the new home,
// also where the copy is a link (a program nobody may write): the copy fails as the
// client's other writes there do. Before, the link went by the path and was left in the
// new home's run folder.
TEST(DaemonCopy, NoCopyReachesAHomeMadeAgainAfterTheClientStarted) {
  COPY_REQUIRE_ROOT();
  const passwd* user = ::getpwnam("vorntest");
  ASSERT_NE(user, nullptr) << "scripts/setup makes the test user vorntest";
  TempDir dir;
  ASSERT_EQ(::chown(dir.str().c_str(), user->pw_uid, user->pw_gid), 0);
  const fs::path exe = dir / "vorn";
  write_program(exe, 0555, user->pw_uid);
  const fs::path home = dir / "home";
  HeldClient client(DataHome{home.string()}, "spawn", exe.string(), as_user(user));
  ASSERT_TRUE(client.held());
  fs::remove_all(home);
  fs::create_directories(home / "run");
  for (const fs::path& p : {home, home / "run"}) {
    ASSERT_EQ(::chown(p.c_str(), user->pw_uid, user->pw_gid), 0);
  }
  EXPECT_EQ(client.release(),
            "error copy daemon executable: No such file or directory (os error 2)");
  for (const auto& e : fs::directory_iterator(home / "run")) {
    ADD_FAILURE() << "left in the new home: " << e.path();
  }
}

}  // namespace
}  // namespace vorn::test
