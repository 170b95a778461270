#include "os/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace vorn::os {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(File, CreatedOwnerOnlyFromTheStart) {
  TempDir dir;
  test::ScopedUmask umask(0);
  std::error_code ec;

  File fresh = File::create_new((dir / "new").string(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(file_mode(dir / "new"), 0600u);

  File appended = File::open_append((dir / "log").string(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(file_mode(dir / "log"), 0600u);

  File lock = File::open_read_write((dir / "lock").string(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(file_mode(dir / "lock"), 0600u);

  EXPECT_TRUE(make_private_dir((dir / "sub").string(), ec));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(file_mode(dir / "sub"), 0700u);
  EXPECT_FALSE(make_private_dir((dir / "sub").string(), ec));  // exists: no error
  EXPECT_FALSE(ec);
}

TEST(File, ExistingFileKeepsItsModeWhenAppended) {
  TempDir dir;
  write_file(dir / "log", "old\n");
  ::chmod((dir / "log").c_str(), 0640);
  std::error_code ec;
  File f = File::open_append((dir / "log").string(), ec);
  ASSERT_FALSE(ec);
  f.write_all("new\n", ec);
  ASSERT_FALSE(ec);
  f.close(ec);
  EXPECT_EQ(read_file(dir / "log"), "old\nnew\n");
  EXPECT_EQ(file_mode(dir / "log"), 0640u);
}

TEST(File, NeverCreatesOrAppendsThroughASymlink) {
  TempDir dir;
  write_file(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  std::error_code ec;

  struct Case {
    const char* name;
    File (*open)(const std::string&, std::error_code&);
    const char* link;
    int expected_errno;
  };
  const Case cases[] = {
      {"create_new", &File::create_new, "link", EEXIST},
      {"create_new dangling", &File::create_new, "dangling", EEXIST},
      {"open_append", &File::open_append, "link", ELOOP},
      {"open_append dangling", &File::open_append, "dangling", ELOOP},
      {"open_read_write", &File::open_read_write, "link", ELOOP},
  };
  for (const Case& c : cases) {
    File f = c.open((dir / c.link).string(), ec);
    EXPECT_EQ(ec.value(), c.expected_errno) << c.name;
    EXPECT_FALSE(f.is_open()) << c.name;
  }
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "dirlink");
  File d = File::open_dir((dir / "dirlink").string(), ec);
  EXPECT_TRUE(ec.value() == ELOOP || ec.value() == ENOTDIR) << ec.message();
}

TEST(File, InfoReportsKindOwnerModeAndSize) {
  TempDir dir;
  write_file(dir / "f", "12345");
  ::chmod((dir / "f").c_str(), 0604);
  fs::create_symlink(dir / "f", dir / "l");
  std::error_code ec;

  FileInfo f = lstat_path((dir / "f").string(), ec);
  EXPECT_EQ(f.kind, FileInfo::Kind::kRegular);
  EXPECT_EQ(f.uid, ::getuid());
  EXPECT_EQ(f.mode, 0604u);
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(lstat_path((dir / "l").string(), ec).kind, FileInfo::Kind::kSymlink);
  EXPECT_EQ(stat_path((dir / "l").string(), ec).kind, FileInfo::Kind::kRegular);
  EXPECT_EQ(stat_path(dir.str(), ec).kind, FileInfo::Kind::kDirectory);
  lstat_path((dir / "missing").string(), ec);
  EXPECT_EQ(ec.value(), ENOENT);

  File opened = File::open_dir(dir.str(), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(opened.info(ec).kind, FileInfo::Kind::kDirectory);
}

TEST(File, ReadsAtOffsetsAndToTheEnd) {
  TempDir dir;
  std::string big(20000, 'x');
  big[19999] = 'z';
  write_file(dir / "f", big);
  std::error_code ec;
  File f = File::open_read((dir / "f").string(), ec);
  ASSERT_FALSE(ec);
  char buf[10];
  EXPECT_EQ(f.read_at(19995, buf, sizeof buf, ec), 5u);  // short at the end, no error
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buf, 5), "xxxxz");
  EXPECT_EQ(f.read_all(ec), big);
}

TEST(File, LinkAndRenameRefuseOrReplaceAsTheSystemDoes) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  std::error_code ec;
  EXPECT_FALSE(link_new_name((dir / "a").string(), (dir / "b").string(), ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(read_file(dir / "b"), "B");
  EXPECT_TRUE(link_new_name((dir / "a").string(), (dir / "c").string(), ec));
  EXPECT_EQ(read_file(dir / "c"), "A");

  rename_path((dir / "a").string(), (dir / "b").string(), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(read_file(dir / "b"), "A");
  remove_file((dir / "a").string(), ec);
  EXPECT_EQ(ec.value(), ENOENT);
}

TEST(File, RealPathResolvesDotsAndSymlinks) {
  TempDir dir;
  fs::create_directories(dir / "x" / "y");
  fs::create_directory_symlink(dir / "x" / "y", dir / "ylink");
  std::error_code ec;
  const std::string canonical = real_path(dir.str(), ec);
  EXPECT_EQ(real_path((dir / "ylink").string() + "/", ec), canonical + "/x/y");
  EXPECT_EQ(real_path(dir.str() + "/x/../x//y/.", ec), canonical + "/x/y");
  real_path((dir / "missing").string(), ec);
  EXPECT_EQ(ec.value(), ENOENT);
}

TEST(File, ExclusiveLocksOfOneFileSerialiseInsideOneProcess) {
  TempDir dir;
  const std::string path = (dir / "lock").string();
  std::error_code ec;
  File first = File::open_read_write(path, ec);
  first.lock_exclusive(ec);
  ASSERT_FALSE(ec);

  std::atomic<bool> second_locked{false};
  std::thread other([&] {
    std::error_code tec;
    File second = File::open_read_write(path, tec);
    second.lock_exclusive(tec);
    second_locked = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_locked.load());  // still waiting for the first holder
  first.close(ec);
  other.join();
  EXPECT_TRUE(second_locked.load());
}

}  // namespace
}  // namespace vorn::os
