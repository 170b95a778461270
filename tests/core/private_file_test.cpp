#include "core/private_file.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/file_mode.hpp"
#include "support/fork.hpp"
#include "support/temp_dir.hpp"

// Stands in for the C library's fsync in this test binary, so a test can see which file
// was flushed and what the target held at that moment. Calls go on to the kernel.
namespace {
std::mutex g_sync_mutex;
std::string g_sync_watch_target;                           // empty: not watching
std::vector<std::pair<std::string, std::string>> g_syncs;  // (flushed file, target content)
}  // namespace

extern "C" int fsync(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_sync_mutex);
    if (!g_sync_watch_target.empty()) {
      char buf[4096];
      ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf - 1);
      std::string flushed = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
      g_syncs.emplace_back(flushed, vorn::test::read_file(g_sync_watch_target));
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateFile, TemporaryNameReplacesTheExtension) {
  struct Case {
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"/h/hosts.toml", "/h/hosts.tmp4242-7"},
      {"/h/known_hosts", "/h/known_hosts.tmp4242-7"},
      {"/h/secrets.index.json", "/h/secrets.index.tmp4242-7"},
      {"/h/.profile", "/h/.profile.tmp4242-7"},
      {"/h/..foo", "/h/..tmp4242-7"},
      {"/h/name.", "/h/name.tmp4242-7"},
      {"/h/dir.d/file", "/h/dir.d/file.tmp4242-7"},
      {"rel.json", "rel.tmp4242-7"},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_path_for(c.target, 4242, 7), c.expected);
}

TEST(PrivateFile, ReplacesTheTargetWholeWithAnOwnerOnlyFile) {
  TempDir dir;
  const fs::path target = dir / "hosts.toml";
  write_file(target, std::string(10000, 'o'));
  ::chmod(target.c_str(), 0644);
  Result<void> r = [&] {
    test::ScopedUmask umask(0);
    return write_private_file(target.string(), "new content");
  }();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"hosts.toml"});

  ASSERT_TRUE(write_private_file(target.string(), "").ok());
  EXPECT_EQ(read_file(target), "");
}

TEST(PrivateFile, MissingFolderNamesTheTemporaryPath) {
  TempDir dir;
  Result<void> r = write_private_file((dir / "missing" / "hosts.toml").string(), "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kIo);
  const std::string prefix =
      fmt::format("write {}/missing/hosts.tmp{}-", dir.str(), static_cast<unsigned>(::getpid()));
  EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(": No such file or directory (os error 2)"));
  EXPECT_FALSE(r.error().hint.has_value());
}

// Someone who can guess the temporary name plants a symlink there: the write must not
// go through it (it fails or uses another name; the link's target is never touched).
TEST(PrivateFile, NeverWritesThroughASymlinkAtTheTemporaryName) {
  TempDir dir;
  write_file(dir / "victim", "precious");
  const unsigned pid = static_cast<unsigned>(::getpid());
  fs::create_symlink(dir / "victim", dir / fmt::format("hosts.tmp{}", pid));
  for (unsigned seq = 0; seq < 200; ++seq) {
    fs::create_symlink(dir / "victim", temp_path_for((dir / "hosts.toml").string(), pid, seq));
  }
  Result<void> r = write_private_file((dir / "hosts.toml").string(), "inventory");
  if (r.ok()) {
    EXPECT_EQ(read_file(dir / "hosts.toml"), "inventory");
    EXPECT_FALSE(fs::is_symlink(dir / "hosts.toml"));
  } else {
    EXPECT_TRUE(r.error().message.ends_with(": File exists (os error 17)")) << r.error().message;
  }
  EXPECT_EQ(read_file(dir / "victim"), "precious");
}

TEST(PrivateFile, DataIsFlushedBeforeTheRename) {
  TempDir dir;
  const fs::path target = dir / "hosts.toml";
  write_file(target, "old");
  {
    std::lock_guard<std::mutex> lock(g_sync_mutex);
    g_sync_watch_target = target.string();
    g_syncs.clear();
  }
  ASSERT_TRUE(write_private_file(target.string(), "new").ok());
  std::lock_guard<std::mutex> lock(g_sync_mutex);
  g_sync_watch_target.clear();
  const std::string temp_prefix = (dir / "hosts.tmp").string();
  bool flushed_temp_before_rename = false;
  for (const auto& [flushed, target_then] : g_syncs) {
    if (flushed.starts_with(temp_prefix) && target_then == "old") flushed_temp_before_rename = true;
  }
  EXPECT_TRUE(flushed_temp_before_rename) << g_syncs.size() << " fsync calls seen";
  EXPECT_EQ(read_file(target), "new");
}

// Also in a folder that is a link to one (the home's `operations` may be): the write
// goes through the link, and so does the flush. Before, the flush refused the link
// ("sync ...: Not a directory") after the file had been written.
TEST(PrivateFile, SyncedWriteFlushesTheFolderAfterTheRename) {
  for (bool linked : {false, true}) {
    TempDir dir;
    fs::path folder = dir.path();
    if (linked) {
      fs::create_directory(dir / "real");
      fs::create_directory_symlink(dir / "real", dir / "link");
      folder = dir / "link";
    }
    const fs::path target = folder / "op1.json";
    write_file(target, "old");
    {
      std::lock_guard<std::mutex> lock(g_sync_mutex);
      g_sync_watch_target = target.string();
      g_syncs.clear();
    }
    auto written = write_private_file_synced(target.string(), "new");
    ASSERT_TRUE(written.ok()) << written.error().message;
    std::lock_guard<std::mutex> lock(g_sync_mutex);
    g_sync_watch_target.clear();
    ASSERT_FALSE(g_syncs.empty()) << linked;
    // The folder, flushed last, after the rename.
    EXPECT_EQ(g_syncs.back().first, linked ? (dir / "real").string() : dir.str());
    EXPECT_EQ(g_syncs.back().second, "new");
    EXPECT_EQ(read_file(target), "new");
  }
}

TEST(PrivateFile, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "target" / "inside");  // rename onto a full folder fails
  Result<void> r = write_private_file((dir / "target").string(), "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            fmt::format("rename {}/target: Is a directory (os error 21)", dir.str()));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(PrivateFile, FailedWriteRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string target = (dir / "big.json").string();
  // A file size limit makes the write itself fail; the child keeps the limit to itself.
  std::string message = test::run_in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      16, 16
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Result<void> r = write_private_file(target, std::string(100, 'x'));
    return r.ok() ? std::string("ok") : r.error().message;
  });
  const std::string prefix = fmt::format("write {}/big.tmp", dir.str());
  EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
  EXPECT_TRUE(message.ends_with(": File too large (os error 27)")) << message;
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Writers of one target in one process each get their own temporary file: every write
// succeeds and every read sees one whole version.
TEST(PrivateFile, ConcurrentWritesOfOneTargetNeverShareATemporaryFile) {
  TempDir dir;
  const std::string target = (dir / "state.json").string();
  constexpr int kWriters = 4;
  constexpr int kRounds = 100;
  std::vector<std::string> versions;
  for (int w = 0; w < kWriters; ++w) versions.push_back(std::string(64 * 1024, char('a' + w)));
  ASSERT_TRUE(write_private_file(target, versions[0]).ok());

  std::atomic<int> failures{0};
  std::atomic<int> torn_reads{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      std::string seen = read_file(target);
      if (std::find(versions.begin(), versions.end(), seen) == versions.end()) ++torn_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        if (!write_private_file(target, versions[w]).ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(PrivateFile, PublishPlacesAWholeFileOnlyOnce) {
  TempDir dir;
  const std::string path = (dir / "instance.id").string();
  Result<bool> first = publish_private_file(path, "first");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  Result<bool> second = publish_private_file(path, "second");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(path), "first");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"instance.id"});

  std::vector<std::string> outcomes = test::run_children_together(8, [&](int i) {
    Result<bool> r = publish_private_file((dir / "race").string(), std::to_string(i));
    return r.ok() ? (*r ? "placed" : "taken") : r.error().message;
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "placed"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "taken"), 7);
}

TEST(PrivateFolder, CreatesMissingParentsOwnerOnly) {
  TempDir dir;
  Result<void> r = [&] {
    test::ScopedUmask umask(0);
    return create_private_dir((dir / "a" / "b" / "c").string());
  }();
  ASSERT_TRUE(r.ok()) << r.error().message;
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(file_mode(dir / p), 0700u) << p;
  EXPECT_TRUE(create_private_dir((dir / "a" / "b" / "c").string()).ok());  // exists: fine
  EXPECT_TRUE(create_private_dir((dir / "a" / "b" / "c").string() + "/").ok());

  fs::create_directory_symlink(dir / "a", dir / "alink");
  EXPECT_TRUE(create_private_dir((dir / "alink").string()).ok());

  // What stands where a folder belongs is named, with the way on, also when it is a
  // part of the path on the way to the folder.
  write_file(dir / "file", "");
  const std::string file = (dir / "file").string();
  struct Case {
    std::string path;
    std::string message;
    std::string hint;
  };
  const Case failures[] = {
      {file, "create " + file + ": a plain file where a folder belongs",
       "move " + file + " away, and vorn makes the folder again"},
      {file + "/x/y", "create " + file + "/x/y: Not a directory (os error 20)",
       file + " is a plain file where a folder belongs: move it away"},
  };
  for (const Case& c : failures) {
    Result<void> f = create_private_dir(c.path);
    ASSERT_FALSE(f.ok()) << c.path;
    EXPECT_EQ(f.error().message, c.message);
    EXPECT_EQ(f.error().hint, c.hint);
  }
}

TEST(PrivateFolder, ProtectionTightensAWideModeAndRefusesOthersFolders) {
  TempDir dir;
  fs::create_directory(dir / "wide");
  ::chmod((dir / "wide").c_str(), 0775);
  ASSERT_TRUE(protect_private_dir((dir / "wide").string()).ok());
  EXPECT_EQ(file_mode(dir / "wide"), 0700u);

  fs::create_directory_symlink(dir / "wide", dir / "link");
  write_file(dir / "file", "");
  for (const char* name : {"link", "file"}) {
    Result<void> r = protect_private_dir((dir / name).string());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message, (dir / name).string() + " is not a folder");
  }
  EXPECT_EQ(file_mode(dir / "wide"), 0700u);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  fs::create_directory(dir / "theirs");
  ::chmod((dir / "theirs").c_str(), 0755);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  Result<void> r = protect_private_dir((dir / "theirs").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            (dir / "theirs").string() + " is owned by uid 65534, not by the current user (uid 0)");
  EXPECT_EQ(file_mode(dir / "theirs"), 0755u);  // not touched
}

}  // namespace
}  // namespace vorn
