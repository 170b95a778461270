#include "core/home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/file_mode.hpp"
#include "support/fork.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kCreateHint =
    "put vorn in a writable folder, or choose the data directory with --home / VORN_HOME";

// Changes the current folder for one test and goes back afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

DataHome resolved(std::optional<std::string> text) {
  Result<DataHome> home = resolve_home(std::move(text));
  EXPECT_TRUE(home.ok()) << home.error().message;
  return home.ok() ? *home : DataHome{};
}

TEST(DataHome, GettersJoinTheFixedNames) {
  const DataHome home{"/srv/vh"};
  struct Case {
    std::string got;
    const char* expected;
  };
  const Case cases[] = {
      {home.hosts_path(), "/srv/vh/hosts.toml"},
      {home.config_path(), "/srv/vh/config.toml"},
      {home.known_hosts_path(), "/srv/vh/known_hosts"},
      {home.audit_log_path(), "/srv/vh/audit.jsonl"},
      {home.secrets_enc_path(), "/srv/vh/secrets.enc"},
      {home.secrets_index_path(), "/srv/vh/secrets.index.json"},
      {home.master_key_path(), "/srv/vh/master.key"},
      {home.instance_id_path(), "/srv/vh/instance.id"},
      {home.outputs_dir(), "/srv/vh/outputs"},
      {home.sessions_dir(), "/srv/vh/sessions"},
      {home.jobs_dir(), "/srv/vh/jobs"},
      {home.keys_dir(), "/srv/vh/keys"},
      {home.operations_dir(), "/srv/vh/operations"},
      {home.run_dir(), "/srv/vh/run"},
      {home.logs_dir(), "/srv/vh/logs"},
      {home.daemon_log_path(), "/srv/vh/run/daemon.log"},
      {home.daemon_pid_path(), "/srv/vh/run/daemon.pid"},
      {home.daemon_token_path(), "/srv/vh/run/daemon.token"},
      {home.events_log_path(), "/srv/vh/logs/events.jsonl"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(DataHome, ResolveCreatesTheHomeAndItsFoldersOwnerOnly) {
  TempDir dir;
  DataHome home = [&] {
    test::ScopedUmask umask(0);
    return resolved((dir / "parent" / "vh").string());
  }();
  const fs::path root = fs::canonical(dir.path()) / "parent" / "vh";
  EXPECT_EQ(home.root, root.string());
  for (const char* sub : {"", "run", "sessions", "outputs", "jobs", "keys"}) {
    EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
    EXPECT_EQ(file_mode(root / sub), 0700u) << sub;
  }
  EXPECT_FALSE(fs::exists(root / "logs"));  // made by the event log when it first opens
  // Resolving again changes nothing and gives the same home.
  EXPECT_EQ(resolved(home.root).root, home.root);
}

// One folder must always give one root text (and so one pipe name): relative texts are
// taken from the current folder, and dots, doubled or trailing slashes and symlinks
// are resolved away.
TEST(DataHome, OneFolderGivesOneRootAndPipeName) {
  TempDir dir;
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  const std::string canonical = fs::canonical(dir.path()).string();

  std::string from_one, from_two;
  {
    ScopedCwd cwd(dir / "one");
    from_one = resolved("data").root;
    EXPECT_EQ(resolved("./data/").root, from_one);
    EXPECT_EQ(resolved("../one/data").root, from_one);
  }
  {
    ScopedCwd cwd(dir / "two");
    from_two = resolved("data").root;
  }
  EXPECT_EQ(from_one, canonical + "/one/data");
  EXPECT_EQ(from_two, canonical + "/two/data");
  EXPECT_NE(pipe_name(DataHome{from_one}), pipe_name(DataHome{from_two}));

  fs::create_directory_symlink(dir / "one" / "data", dir / "alias");
  for (const std::string& text :
       {from_one + "/", from_one + "//", dir.str() + "/one//data/.", (dir / "alias").string()}) {
    DataHome home = resolved(text);
    EXPECT_EQ(home.root, from_one) << text;
    EXPECT_EQ(pipe_name(home), pipe_name(DataHome{from_one})) << text;
  }
}

TEST(DataHome, ExistingHomeIsTightenedToOwnerOnly) {
  TempDir dir;
  fs::create_directories(dir / "vh" / "run");
  ::chmod((dir / "vh").c_str(), 0755);
  DataHome home = resolved((dir / "vh").string());
  EXPECT_EQ(file_mode(home.root), 0700u);
  ::chmod(home.root.c_str(), 0777);
  resolved(home.root);  // checked on every resolve, not only the first
  EXPECT_EQ(file_mode(home.root), 0700u);
}

TEST(DataHome, HomeOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir dir;
  fs::create_directories(dir / "theirs");
  ::chmod((dir / "theirs").c_str(), 0755);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  Result<DataHome> home = resolve_home((dir / "theirs").string());
  ASSERT_FALSE(home.ok());
  const std::string root = fs::canonical(dir / "theirs").string();
  EXPECT_EQ(home.error().code, ErrorCode::kIo);
  EXPECT_EQ(home.error().message, root + " is owned by uid 65534, not by the current user (uid 0)");
  EXPECT_EQ(home.error().hint, "choose a data directory of your own with --home / VORN_HOME");
  EXPECT_FALSE(fs::exists(dir / "theirs" / "run"));  // nothing made inside it
  EXPECT_EQ(file_mode(dir / "theirs"), 0755u);
}

TEST(DataHome, UncreatableHomeNamesTheFolderWithAHint) {
  TempDir dir;
  write_file(dir / "file", "");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {(dir / "file" / "vh").string(),
       "create " + (dir / "file" / "vh").string() + ": Not a directory (os error 20)"},
      {"", "create : No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    Result<DataHome> home = resolve_home(c.text);
    ASSERT_FALSE(home.ok()) << c.text;
    EXPECT_EQ(home.error().message, c.message);
    EXPECT_EQ(home.error().hint, kCreateHint);
  }
}

// A name of the home's folders taken by something else (a plain file, a FIFO) fails on
// that folder, saying what stands there and to move it away; asked for its faults, the
// resolve goes on and lists each. Before: "File exists (os error 17)" and the hint to
// put vorn in a writable folder, for every command, `daemon stop` too.
TEST(DataHome, WhatStandsWhereAFolderBelongsIsNamed) {
  TempDir dir;
  write_file(dir / "plain-home", "");
  Result<DataHome> home = resolve_home((dir / "plain-home").string());
  ASSERT_FALSE(home.ok());
  const std::string plain = (dir / "plain-home").string();
  EXPECT_EQ(home.error().message, "create " + plain + ": a plain file where a folder belongs");
  EXPECT_EQ(home.error().hint, "move " + plain + " away, and vorn makes the folder again");

  struct Case {
    const char* folder;
    bool fifo;
    const char* found;
  };
  const Case cases[] = {
      {"run", false, "a plain file"},     {"sessions", true, "a FIFO"},
      {"outputs", false, "a plain file"}, {"jobs", true, "a FIFO"},
      {"keys", false, "a plain file"},
  };
  for (const Case& c : cases) {
    const fs::path root = dir / (std::string("vh-") + c.folder);
    fs::create_directories(root);
    const std::string path = fs::canonical(root).string() + "/" + c.folder;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      write_file(path, "");
    }
    home = resolve_home(root.string());
    ASSERT_FALSE(home.ok()) << c.folder;
    EXPECT_EQ(home.error().message, "create " + path + ": " + c.found + " where a folder belongs");
    EXPECT_EQ(home.error().hint, "move " + path + " away, and vorn makes the folder again");

    std::vector<Error> faults;
    home = resolve_home(root.string(), &faults);
    ASSERT_TRUE(home.ok()) << c.folder << ": " << home.error().message;
    ASSERT_EQ(faults.size(), 1u) << c.folder;
    EXPECT_EQ(faults[0].message, "create " + path + ": " + c.found + " where a folder belongs");
    for (const char* sub : {"run", "sessions", "outputs", "jobs", "keys"}) {
      if (sub != std::string(c.folder)) {
        EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
      }
    }
  }
}

TEST(DataHome, DefaultHomeIsDataBesideTheExecutable) {
  Result<std::string> exe = current_exe_path();
  ASSERT_TRUE(exe.ok()) << exe.error().message;
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe").string());
  const fs::path expected = fs::path(*exe).parent_path() / "data";
  const bool existed = fs::exists(expected);
  DataHome home = resolved(std::nullopt);
  EXPECT_EQ(home.root, expected.string());
  EXPECT_TRUE(fs::is_directory(expected / "keys"));
  if (!existed) fs::remove_all(expected);
}

TEST(DataHome, ExecutableInADepsFolderIsLookedForInItsParent) {
  TempDir dir;
  const fs::path p = fs::canonical(dir.path());
  fs::create_directories(p / "deps");
  fs::create_directories(p / "other");
  fs::create_directories(p / "vorn_dir");
  write_file(p / "deps" / "vorn_a", "");
  struct Case {
    std::vector<std::string> files;  // created in p before the lookup
    std::string exe;
    std::string expected;
  };
  const std::string deps_exe = (p / "deps" / "vorn_a").string();
  const Case cases[] = {
      {{}, deps_exe, deps_exe},
      {{"vorn_a"}, deps_exe, (p / "vorn_a").string()},
      {{"vorn-a"}, deps_exe, (p / "vorn-a").string()},
      {{"vorn_a", "vorn-a"}, deps_exe, (p / "vorn_a").string()},
      {{"vorn_a"}, (p / "other" / "vorn_a").string(), (p / "other" / "vorn_a").string()},
      {{}, (p / "deps" / "vorn_dir").string(), (p / "deps" / "vorn_dir").string()},  // a folder
      {{}, "/deps/vorn", "/deps/vorn"},
  };
  for (const Case& c : cases) {
    for (const char* name : {"vorn_a", "vorn-a"}) fs::remove(p / name);
    for (const std::string& f : c.files) write_file(p / f, "");
    EXPECT_EQ(exe_path_outside_deps(c.exe), c.expected) << c.exe;
  }
}

TEST(InstanceId, CreatedOnceAsTwelveHexDigits) {
  TempDir dir;
  DataHome home = resolved((dir / "vh").string());
  Result<std::string> id = read_or_create_instance_id(home);
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{12}"))) << *id;
  EXPECT_EQ(read_file(home.instance_id_path()), *id);  // no line break
  EXPECT_EQ(file_mode(home.instance_id_path()), 0600u);
  EXPECT_EQ(read_or_create_instance_id(home).value(), *id);

  write_file(home.instance_id_path(), "0123456789ab\r\n");
  EXPECT_EQ(read_or_create_instance_id(home).value(), "0123456789ab");
  EXPECT_EQ(read_file(home.instance_id_path()), "0123456789ab\r\n");  // left as it is

  write_file(home.instance_id_path(), "\xFF\xFE");
  Result<std::string> bad = read_or_create_instance_id(home);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
}

TEST(InstanceId, BlankFileIsGivenANewId) {
  TempDir dir;
  DataHome home = resolved((dir / "vh").string());
  for (const char* blank : {"", "\n", " \t\r\n ", "\xE3\x80\x80"}) {
    write_file(home.instance_id_path(), blank);
    Result<std::string> id = read_or_create_instance_id(home);
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{12}"))) << *id;
    EXPECT_EQ(read_file(home.instance_id_path()), *id);
    EXPECT_EQ(read_or_create_instance_id(home).value(), *id);
  }
}

// Processes that start together on a home without an id (or with a blank one) all end
// up with the one id that was written.
TEST(InstanceId, ConcurrentProcessesAgreeOnOneId) {
  TempDir dir;
  DataHome home = resolved((dir / "vh").string());
  for (bool blank_first : {false, true}) {
    fs::remove(home.instance_id_path());
    if (blank_first) write_file(home.instance_id_path(), "\n");
    std::vector<std::string> ids = test::run_children_together(8, [&](int) {
      Result<std::string> id = read_or_create_instance_id(home);
      return id.ok() ? *id : id.error().message;
    });
    const std::string written = read_file(home.instance_id_path());
    EXPECT_TRUE(std::regex_match(written, std::regex("[0-9a-f]{12}"))) << written;
    for (const std::string& id : ids) EXPECT_EQ(id, written) << "blank first: " << blank_first;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.root)) {
      if (e.is_regular_file()) names.push_back(e.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"instance.id"});  // no temporary left
  }
}

// A reader that looks while a blank id is being repaired sees the blank file or the
// whole new id, never a part of it (one process took "ca57af118c8" while
// the file held "4ca57af118c8"). The race is narrow, so it is run many times over by
// the same threads, which start each round together.
TEST(InstanceId, ReadersNeverTakeAHalfWrittenRepair) {
  TempDir dir;
  DataHome home = resolved((dir / "vh").string());
  constexpr int kRounds = 1000;
  constexpr std::ptrdiff_t kReaders = 6;
  std::vector<std::vector<std::string>> seen(kReaders);
  // The blank file is laid before a round starts; the ids are checked after it ends.
  std::string written;
  std::string failure;
  int round = 0;
  std::barrier sync(kReaders, [&]() noexcept {
    if (round > 0 && failure.empty()) {
      written = read_file(home.instance_id_path());
      for (const auto& ids : seen) {
        for (const std::string& id : ids) {
          if (id != written)
            failure =
                fmt::format("round {}: took \"{}\", the file holds \"{}\"", round, id, written);
        }
      }
    }
    for (auto& ids : seen) ids.clear();
    write_file(home.instance_id_path(), "\n");
    ++round;
  });
  std::vector<std::thread> readers;
  for (std::ptrdiff_t t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      for (int r = 0; r <= kRounds; ++r) {
        sync.arrive_and_wait();
        if (r == kRounds) break;
        for (int i = 0; i < 4; ++i) {
          Result<std::string> id = read_or_create_instance_id(home);
          seen[t].push_back(id.ok() ? *id : id.error().message);
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(std::regex_match(written, std::regex("[0-9a-f]{12}"))) << written;
}

TEST(PipeName, UserPartAndHomeHash) {
  const std::string name = pipe_name(DataHome{"/srv/vh"});
  EXPECT_TRUE(std::regex_match(name, std::regex("vorn-[A-Za-z0-9]*-[0-9a-f]{12}"))) << name;
  EXPECT_TRUE(name.ends_with("-702a5082418a")) << name;  // SHA-256 of "/srv/vh"
  EXPECT_NE(pipe_name(DataHome{"/srv/vh2"}), name);

  // The user part is the login name's letters and digits, whatever $USER says.
  test::ScopedEnv user("USER", "j.doe-2");
  test::ScopedEnv username("USERNAME", "");
  EXPECT_EQ(pipe_name(DataHome{"/srv/vh"}), name);
}

}  // namespace
}  // namespace vorn
