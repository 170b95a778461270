#include "os/file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/private_file.hpp"
#include "support/file_mode.hpp"
#include "support/fork.hpp"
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

// What stands at a home file's name may be anything: a FIFO nobody writes, a socket, a
// device, a folder. Every opener refuses it at once, saying what it met; none waits for
// a FIFO's other end (before, the open of a FIFO held its thread until a writer came,
// for good), and none makes a terminal the process's own. A folder's opener says what
// stands where the folder belongs.
TEST(File, OpenersRefuseWhatIsNoRegularFileWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((dir / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);  // null
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "socket").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_directory(dir / "folder");
  write_file(dir / "plain", "x");

  using Opener = File (*)(const std::string&, std::error_code&);
  const std::pair<const char*, Opener> openers[] = {
      {"open_read", &File::open_read},
      {"open_append", &File::open_append},
      {"open_append_readable", &File::open_append_readable},
      {"open_existing_append_readable", &File::open_existing_append_readable},
      {"open_existing_read_write", &File::open_existing_read_write},
      {"open_read_write", &File::open_read_write},
      {"open_truncate_public", &File::open_truncate_public},
  };
  const std::pair<const char*, const char*> kinds[] = {
      {"fifo", "a FIFO, not a regular file"},
      {"device", "a character device, not a regular file"},
      {"socket", "a socket, not a regular file"},
      {"folder", "a folder, not a regular file"},
  };
  const auto refused = [&](const char* what, const fs::path& path, Opener open,
                           const std::string& expected) {
    auto opening = std::async(std::launch::async, [&] {
      std::error_code ec;
      const bool opened = open(path.string(), ec).is_open();
      return std::make_pair(opened, ec);
    });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK));  // lets a FIFO's opener go
      ADD_FAILURE() << what << " waited";
    }
    const auto [opened, ec] = opening.get();
    EXPECT_FALSE(opened) << what;
    EXPECT_EQ(&ec.category(), &file_kind_category()) << what << ": " << ec.message();
    EXPECT_TRUE(is_file_kind_error(ec.value())) << what;
    EXPECT_EQ(ec.message(), expected) << what;
    EXPECT_EQ(file_kind_text(ec.value()), expected) << what;
  };
  for (const auto& [opener, open] : openers) {
    for (const auto& [name, text] : kinds) {
      refused((std::string(opener) + " " + name).c_str(), dir / name, open, text);
    }
  }
  EXPECT_EQ(read_file(dir / "plain"), "x");
  refused("open_dir plain", dir / "plain", &File::open_dir, "a plain file where a folder belongs");
  refused("open_dir fifo", dir / "fifo", &File::open_dir, "a FIFO where a folder belongs");

  // The same names, asked about without an open.
  std::error_code ec = not_a_folder_at((dir / "plain").string());
  EXPECT_EQ(ec.message(), "a plain file where a folder belongs");
  EXPECT_TRUE(file_kind_wants_folder(ec.value()));
  EXPECT_EQ(not_a_folder_at((dir / "socket").string()).message(),
            "a socket where a folder belongs");
  EXPECT_FALSE(not_a_folder_at((dir / "folder").string()));
  EXPECT_FALSE(not_a_folder_at((dir / "missing").string()));
  EXPECT_EQ(not_a_regular_file_at((dir / "fifo").string()).message(), "a FIFO, not a regular file");
  fs::create_symlink(dir / "plain", dir / "link");
  EXPECT_EQ(not_a_regular_file_at((dir / "link").string()).message(),
            "a symbolic link, not a regular file");
  EXPECT_FALSE(not_a_regular_file_at((dir / "plain").string()));
  EXPECT_FALSE(file_kind_wants_folder(not_a_regular_file_at((dir / "fifo").string()).value()));
  for (int errno_value : {0, ENOENT, EACCES, 133}) EXPECT_FALSE(is_file_kind_error(errno_value));
  ::close(listener);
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

// What lies at a folder's path: its names and their contents, or "<none>".
std::string folder_text(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return "<none>";
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    const std::string name = fs::relative(entry.path(), dir, ec).string();
    names.push_back(entry.is_directory() ? name + "/" : name + "=" + read_file(entry.path()));
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

// A process whose writes are tied to a folder (a daemon, to its home) writes nothing
// more at that path once the folder is deleted: not into a folder made again there,
// and not by making one; nor into the folder itself once it is being emptied (one of
// its marks has gone). Every way of writing is tried (the ones that would make a
// missing subfolder and its parents too); each fails, and writes elsewhere go on. Before,
// writes went by the path: they made the deleted home again, or wrote, renamed and
// removed files in the new one, and refilled an emptied one.
TEST(File, WritesTiedToAFolderNeverReachWhatLaterStandsAtItsPath) {
  enum class Goes { kDeleted, kMadeAgain, kEmptied, kMarkReplaced };
  for (Goes goes : {Goes::kDeleted, Goes::kMadeAgain, Goes::kEmptied, Goes::kMarkReplaced}) {
    const bool made_again = goes == Goes::kMadeAgain;
    TempDir dir;
    const std::string home = (dir / "home").string();
    fs::create_directories(dir / "home" / "logs");
    fs::create_directories(dir / "home" / "run");
    const std::string report = test::run_in_child([&] {
      std::error_code ec;
      anchor_writes(home, File::open_dir(home, ec), {"run", "never-there"});
      // While the folder stands, the writes go into it; as many as a daemon makes in a
      // few requests, after which it no longer looks at the marks at every write.
      File early = File::create_new(home + "/early", ec);
      if (ec || !fs::exists(home + "/early")) return "early: " + ec.message();
      for (int i = 0; i < 40; ++i) {
        File again = File::open_append(home + "/early", ec);
        if (ec) return "early again: " + ec.message();
      }
      if (goes == Goes::kEmptied) {
        // Its own folder stays; the first mark gone is enough, whatever is left.
        fs::remove_all(home + "/run");
        fs::remove(home + "/early");
      } else if (goes == Goes::kMarkReplaced) {
        // Another folder moved onto a mark's name: the name stands, the mark is gone.
        fs::create_directories(home + "/spare");
        fs::rename(home + "/spare", home + "/run");
      } else {
        fs::remove_all(home);
      }
      // The new folder's own files, one for each way of changing one.
      const char* theirs[] = {"public", "renamed", "removed", "linked"};
      if (made_again) {
        fs::create_directories(home + "/logs");
        for (const char* name : theirs) write_file(home + "/" + name, "theirs");
      }
      struct Case {
        const char* name;
        std::function<std::error_code()> write;
      };
      const auto opened = [](File (*open)(const std::string&, std::error_code&), std::string path) {
        return [open, path] {
          std::error_code e;
          File f = open(path, e);
          if (!e) f.write_all("ours", e);
          return e;
        };
      };
      const auto with_error = [](auto call) {
        return [call] {
          std::error_code e;
          call(e);
          return e;
        };
      };
      const auto result = [](const Result<void>& r) {
        return r.ok() ? std::error_code() : std::error_code(EIO, std::system_category());
      };
      const Case cases[] = {
          {"create_new", opened(&File::create_new, home + "/logs/new")},
          {"open_append", opened(&File::open_append, home + "/logs/events.jsonl")},
          {"open_append_readable", opened(&File::open_append_readable, home + "/audit.jsonl")},
          {"open_read_write", opened(&File::open_read_write, home + "/audit.lock")},
          {"open_truncate_public", opened(&File::open_truncate_public, home + "/public")},
          {"make_private_dir",
           with_error([&](auto& e) { make_private_dir(home + "/operations", e); })},
          {"rename_path",
           with_error([&](auto& e) { rename_path(home + "/renamed", home + "/moved", e); })},
          {"remove_file", with_error([&](auto& e) { remove_file(home + "/removed", e); })},
          {"link_new_name",
           with_error([&](auto& e) { link_new_name(home + "/linked", home + "/link", e); })},
          {"write_private_file",
           [&] { return result(write_private_file(home + "/hosts.toml", "ours")); }},
          {"create_private_dir",
           [&] { return result(create_private_dir(home + "/operations/x")); }},
      };
      std::string out;
      for (const Case& c : cases) {
        if (!c.write()) out += std::string(c.name) + " wrote; ";
      }
      File elsewhere = File::create_new((fs::path(home).parent_path() / "elsewhere").string(), ec);
      if (ec) out += "elsewhere: " + ec.message();
      return out;
    });
    const int index = static_cast<int>(goes);
    EXPECT_EQ(report, "") << index;
    const char* left[] = {"<none>",
                          "linked=theirs logs/ public=theirs removed=theirs renamed=theirs ",
                          "logs/ ", "early= logs/ run/ "};
    EXPECT_EQ(folder_text(home), left[index]) << index;
    EXPECT_TRUE(fs::exists(dir / "elsewhere")) << index;
  }
}

}  // namespace
}  // namespace vorn::os
