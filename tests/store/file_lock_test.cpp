#include "store/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/home.hpp"
#include "support/fork.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Sets a file's last-write time `age` before now (negative: in the future).
void set_age(const std::string& path, std::chrono::seconds age) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[1].tv_sec -= age.count();
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void leave_lock_file(const std::string& path, std::chrono::seconds age) {
  test::write_file(path, "");
  set_age(path, age);
}

constexpr FileLockTiming kShort{300ms, 10000ms, 20ms};

TEST(FileLock, HeldFileIsEmptyAndGoneAfterRelease) {
  TempDir dir;
  const std::string path = (dir / "hosts.lock").string();
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // Releasing after the file vanished reports nothing.
  auto lock = FileLock::acquire(path);
  ASSERT_TRUE(lock.ok());
  std::filesystem::remove(path);
  lock->release();
  lock->release();
}

TEST(FileLock, AbandonedOldLockIsBrokenAtOnce) {
  TempDir dir;
  const std::string path = (dir / "hosts.lock").string();
  leave_lock_file(path, 11s);
  const auto start = std::chrono::steady_clock::now();
  auto lock = FileLock::acquire(path);
  ASSERT_TRUE(lock.ok()) << lock.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(FileLock, HeldLockWaitsFiveSecondsThenBusy) {
  TempDir dir;
  const std::string path = (dir / "hosts.lock").string();
  auto holder = FileLock::acquire(path);
  ASSERT_TRUE(holder.ok());
  set_age(path, 9s);  // turns "old" while we wait, but its holder is alive
  const auto start = std::chrono::steady_clock::now();
  auto lock = FileLock::acquire(path);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(), Error(ErrorCode::kBusy, "lock busy: " + path));
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 8s);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLock, FutureTimeIsNeverStale) {
  TempDir dir;
  const std::string path = (dir / "hosts.lock").string();
  leave_lock_file(path, -3600s);
  auto lock = FileLock::acquire(path, kShort);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().code, ErrorCode::kBusy);
}

// What stands at the lock's name that is no lock file of ours (a FIFO, a folder, a
// link) is no holder that will let go: it is named at once, with the way on, old or
// new. Before, a new one was waited for until BUSY "lock busy", and the look at an old
// FIFO held the waiter for good.
TEST(FileLock, WhatIsNoLockFileAtTheNameIsRefusedAtOnce) {
  TempDir dir;
  const std::string path = (dir / "hosts.lock").string();
  const std::string hint = "move " + path +
                           " away: vorn keeps only regular files of its own there, and makes the "
                           "file again when it needs it";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::chrono::seconds age;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 0s},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 60s},
      {"a folder", [&] { std::filesystem::create_directory(path); }, 60s},
      {"a symbolic link", [&] { std::filesystem::create_symlink(dir / "elsewhere", path); }, 0s},
  };
  for (const Case& c : cases) {
    c.make();
    if (c.age > 0s) set_age(path, c.age);
    auto lock = FileLock::acquire(path, kShort);
    ASSERT_FALSE(lock.ok()) << c.what;
    EXPECT_EQ(lock.error(), Error(ErrorCode::kIo,
                                  "lock " + path + ": " + c.what + ", not a regular file", hint))
        << c.what;
    std::filesystem::remove(path);
  }
}

TEST(FileLock, MissingFolderFailsAtOnce) {
  TempDir dir;
  const std::string path = (dir / "nope" / "hosts.lock").string();
  auto lock = FileLock::acquire(path);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(),
            Error(ErrorCode::kIo, "lock " + path + ": No such file or directory (os error 2)"));
}

// Holders that outlive the stale age must not be broken: every waiter used to
// delete the "stale" file and proceed, and a broken holder deleted its
// successor's file on release.
TEST(FileLock, MutualExclusionHoldsWhenHoldersOutliveTheStaleAge) {
  TempDir dir;
  const std::string path = (dir / "hosts.lock").string();
  leave_lock_file(path, 60s);  // abandoned: exactly one waiter may break it at a time
  const FileLockTiming timing{20s, 30ms, 5ms};
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto lock = FileLock::acquire(path, timing);
        ASSERT_TRUE(lock.ok()) << lock.error().message;
        const int now = ++inside;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(60ms);  // longer than the stale age
        --inside;
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 18);
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A waiter that found an abandoned file opens whatever stands at the name and
// tries its flock; when a breaker's fresh file already stands there, that brief
// flock must not make the breaker's acquire fail.
TEST(FileLock, WaitersInspectingTheNewFileDoNotFailItsCreator) {
  TempDir dir;
  const std::string path = (dir / "hosts.lock").string();
  std::atomic<bool> stop{false};
  std::thread inspector([&] {
    while (!stop) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      flock(fd, LOCK_EX | LOCK_NB);
      close(fd);
    }
  });
  int failures = 0;
  std::string first_error;
  for (int i = 0; i < 2000; ++i) {
    auto lock = FileLock::acquire(path);
    if (!lock.ok() && failures++ == 0) first_error = lock.error().message;
  }
  stop = true;
  inspector.join();
  EXPECT_EQ(failures, 0) << first_error;
}

TEST(FileLock, ReleaseLeavesAnotherHoldersFileAlone) {
  TempDir dir;
  const std::string path = (dir / "hosts.lock").string();
  auto lock = FileLock::acquire(path);
  ASSERT_TRUE(lock.ok());
  std::filesystem::remove(path);
  test::write_file(path, "");  // someone else's lock now stands at the name
  lock->release();
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A process whose writes are tied to its home (anchor_home: a daemon, a client) takes
// no lock in a home made again at that path, nor makes a deleted one again: the lock
// fails as its other writes there do. Before, the lock file went by the path, into the
// new home.
TEST(FileLock, NoLockIsTakenWhereTheHomeWasReplaced) {
  for (bool made_again : {true, false}) {
    TempDir dir;
    const DataHome home{(dir / "home").string()};
    std::filesystem::create_directory(home.root);
    const std::string report = test::run_in_child([&] {
      if (!anchor_home(home).ok()) return std::string("not anchored");
      if (!FileLock::acquire(home.hosts_lock_path()).ok()) return std::string("no first lock");
      std::filesystem::remove_all(home.root);
      if (made_again) std::filesystem::create_directory(home.root);
      auto lock = FileLock::acquire(home.hosts_lock_path(), kShort);
      if (lock.ok()) return "locked: " + std::to_string(std::filesystem::exists(lock->path()));
      return lock.error().message;
    });
    EXPECT_EQ(report, "lock " + home.hosts_lock_path() + ": No such file or directory (os error 2)")
        << made_again;
    EXPECT_EQ(std::filesystem::exists(home.root), made_again);
  }
}

TEST(FileLock, TwoThreadsOneWinnerOtherWaits) {
  TempDir dir;
  const std::string path = (dir / "hosts.lock").string();
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first.ok());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = FileLock::acquire(path);
    EXPECT_TRUE(second.ok());
    got = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got.load());
  first->release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace vorn
