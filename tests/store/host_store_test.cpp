#include "store/host_store.hpp"
#include "core/file_error.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/file_lock.hpp"
#include "store_helpers.hpp"
#include "support/file_mode.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::inode;
using test::read_file;
using test::TempDir;
using test::write_file;
using Aliases = std::vector<std::string>;

constexpr const char* kResolveHint =
    "run `vorn host list` to see saved hosts; `vorn host add` saves one; `user@host[:port]` or a "
    "~/.ssh/config host name also works without saving (key/agent auth only)";
constexpr const char* kSelectHint =
    "run `vorn host list` to see saved hosts; `user@host[:port]` or a ~/.ssh/config host name "
    "also works";

Host make_host(std::string alias, std::vector<std::string> tags = {},
               std::optional<std::string> jump = std::nullopt) {
  Host h;
  h.alias = std::move(alias);
  h.host = "192.0.2.1";
  h.user = "u";
  h.tags = std::move(tags);
  h.jump = std::move(jump);
  return h;
}

Aliases aliases(const std::vector<Host>& hosts) {
  Aliases out;
  for (const auto& h : hosts) out.push_back(h.alias);
  return out;
}

class HostStoreTest : public ::testing::Test {
 protected:
  HostStore store() const { return HostStore(DataHome{dir_.str()}); }
  std::string hosts_path() const { return (dir_ / "hosts.toml").string(); }
  void save(std::vector<Host> hosts) { ASSERT_TRUE(HostStore::write(hosts_path(), hosts).ok()); }
  // Writes hosts in the given order, unsorted, as another tool might have.
  void save_unsorted(const std::vector<Host>& hosts) {
    write_file(hosts_path(), *HostsFile::to_toml(hosts));
  }

  TempDir dir_;
  // No OpenSSH configuration of the machine may leak into resolution.
  test::ScopedEnv no_ssh_config_{"VORN_SSH_CONFIG", (dir_ / "no-ssh-config").c_str()};
};

TEST_F(HostStoreTest, EmptyInventory) {
  EXPECT_TRUE(store().list()->empty());
  auto all = store().select("@all");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error(), Error(ErrorCode::kNotFound, "no hosts with tag 'all'"));
  EXPECT_FALSE(std::filesystem::exists(hosts_path()));
}

TEST_F(HostStoreTest, SelectorsKeepFirstNamedOrderAndNameEachHostOnce) {
  save_unsorted({make_host("web", {"prod"}), make_host("db", {"prod", "sql"}), make_host("ci")});
  struct Case {
    std::string selector;
    Aliases expected;
  };
  const Case cases[] = {
      {" ci , ,web,ci ", {"ci", "web"}},
      {"@prod,db", {"web", "db"}},
      {"db,@prod", {"db", "web"}},
      {"@all", {"web", "db", "ci"}},
      {"ci,me@web:2200", {"ci", "me@web:2200"}},
      {"\xE2\x80\x83"
       "ci\t",
       {"ci"}},  // Unicode white space is trimmed
  };
  for (const Case& c : cases) {
    auto r = store().select(c.selector);
    ASSERT_TRUE(r.ok()) << c.selector << ": " << r.error().message;
    EXPECT_EQ(aliases(*r), c.expected) << c.selector;
  }
  struct Bad {
    std::string selector;
    Error error;
  };
  const Bad bad[] = {
      {" , ,", Error(ErrorCode::kUsage, "empty host selector")},
      {"", Error(ErrorCode::kUsage, "empty host selector")},
      {"@", Error(ErrorCode::kNotFound, "no hosts with tag ''")},
      {"web,@nope", Error(ErrorCode::kNotFound, "no hosts with tag 'nope'")},
      {"web, nope ", Error(ErrorCode::kNotFound, "unknown host alias 'nope'", kSelectHint)},
      {"WEB", Error(ErrorCode::kNotFound, "unknown host alias 'WEB'", kSelectHint)},
      {"web;id@x", Error(ErrorCode::kUsage, "invalid user name 'web;id' in target")},
      {"me@x;id", Error(ErrorCode::kUsage, "invalid host name 'x;id' in target")},
  };
  for (const Bad& b : bad) {
    auto r = store().select(b.selector);
    ASSERT_FALSE(r.ok()) << b.selector;
    EXPECT_EQ(r.error().code, b.error.code) << b.selector;
    EXPECT_EQ(r.error().message, b.error.message) << b.selector;
    if (b.error.hint) {
      EXPECT_EQ(r.error().hint, b.error.hint);
    }
  }
}

TEST_F(HostStoreTest, ResolveIsExactThenFallsBackToTargets) {
  save({make_host("web"), make_host("odd;name")});
  EXPECT_EQ(store().resolve("web")->host, "192.0.2.1");
  EXPECT_FALSE(store().resolve("web")->unsaved);
  // A saved alias is the user's own, whatever characters it holds.
  EXPECT_TRUE(store().resolve("odd;name").ok());
  auto upper = store().resolve("WEB");
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error(), Error(ErrorCode::kNotFound, "unknown host alias 'WEB'", kResolveHint));
  auto target = store().resolve("me@WEB");
  ASSERT_TRUE(target.ok());
  EXPECT_TRUE(target->unsaved);
  EXPECT_EQ(target->host, "WEB");
  EXPECT_FALSE(store().resolve(" web").ok());  // names are not trimmed
}

TEST_F(HostStoreTest, AddChecksAliasAndDuplicatesAndSorts) {
  ASSERT_TRUE(store().add(make_host("web")).ok());
  ASSERT_TRUE(store().add(make_host("Web")).ok());
  ASSERT_TRUE(store().add(make_host("alpha")).ok());
  EXPECT_EQ(aliases(*store().list()), (Aliases{"Web", "alpha", "web"}));
  auto dup = store().add(make_host("web"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), Error(ErrorCode::kAlreadyExists, "host 'web' already exists",
                               "use `vorn host edit` to modify it or `vorn host rm` first"));
  auto bad = store().add(make_host("bad alias"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            Error(ErrorCode::kUsage,
                  "invalid alias 'bad alias': use letters, digits, '-', '_', '.' (max 64 chars)"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "hosts.lock"));
}

TEST_F(HostStoreTest, RemoveRefusesJumpHostsByWholeParts) {
  save_unsorted({make_host("b"), make_host("a", {}, "x , b"), make_host("c", {}, "me@b:22"),
                 make_host("d", {}, "x,b")});
  auto r = store().remove("b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kUsage, "'b' is the jump host of: a, d"));
  EXPECT_EQ(aliases(*store().list()), (Aliases{"b", "a", "c", "d"}));  // untouched
  // Only named as a jump part, never saved: still the jump-host error.
  r = store().remove("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kUsage);
  ASSERT_TRUE(store().remove("a").ok());
  ASSERT_TRUE(store().remove("d").ok());
  ASSERT_TRUE(store().remove("b").ok());  // c names it only inside a longer part
  EXPECT_EQ(aliases(*store().list()), Aliases{"c"});
  r = store().remove("zz");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kNotFound, "unknown host alias 'zz'"));
}

TEST_F(HostStoreTest, FactsAndConnectionStamps) {
  save_unsorted({make_host("web"), make_host("db")});
  Facts f;
  f.os = "linux";
  f.kernel = "";
  ASSERT_TRUE(store().save_facts("db", f).ok());
  EXPECT_EQ(aliases(*store().list()), (Aliases{"db", "web"}));  // rewritten sorted
  EXPECT_EQ(store().list()->front().facts, f);
  const std::string before = read_file(hosts_path());
  ASSERT_TRUE(store().save_facts("nobody", f).ok());
  EXPECT_EQ(read_file(hosts_path()), before);

  const auto t0 = std::chrono::system_clock::now();
  ASSERT_TRUE(store().record_connect_ok_at("web", "192.0.2.1:22", t0).ok());
  const Host web = store().list()->back();
  ASSERT_TRUE(web.facts.has_value());
  EXPECT_EQ(web.facts->last_addr, "192.0.2.1:22");
  EXPECT_FALSE(web.facts->os.has_value());
  const ino_t stamped = inode(hosts_path());
  // Within the hour and at the same address: no write.
  ASSERT_TRUE(store().record_connect_ok_at("web", "192.0.2.1:22", t0 + 3599s).ok());
  EXPECT_EQ(inode(hosts_path()), stamped);
  // A last_ok in the future counts as recent.
  ASSERT_TRUE(store().record_connect_ok_at("web", "192.0.2.1:22", t0 - 600s).ok());
  EXPECT_EQ(inode(hosts_path()), stamped);
  ASSERT_TRUE(store().record_connect_ok_at("web", "192.0.2.9:22", t0 + 1s).ok());
  EXPECT_NE(inode(hosts_path()), stamped);
  const ino_t moved = inode(hosts_path());
  ASSERT_TRUE(store().record_connect_ok_at("web", "192.0.2.9:22", t0 + 3601s + 1s).ok());
  EXPECT_NE(inode(hosts_path()), moved);
  // The host test's facts replace the record whole.
  ASSERT_TRUE(store().save_facts("web", f).ok());
  EXPECT_EQ(store().list()->back().facts, f);

  TempDir empty;
  const HostStore fresh(DataHome{empty.str()});
  ASSERT_TRUE(fresh.record_connect_ok("web", "x:22").ok());
  EXPECT_FALSE(std::filesystem::exists(empty / "hosts.toml"));
}

// last_ok is text a user may edit: stamps far from now must compare without
// overflowing the clock's range.
TEST_F(HostStoreTest, ConnectionStampsFarFromNowCompareSafely) {
  struct Case {
    std::string last_ok;
    bool rewritten;
  };
  const Case cases[] = {
      {"9999-12-31T23:59:59.999+00:00", false},  // in the future: recent
      {"0000-01-01T00:00:00+00:00", true},
      {"2262-04-12T00:00:00+00:00", false},
      {"1677-09-20T00:00:00-00:30", true},
  };
  for (const Case& c : cases) {
    Host web = make_host("web");
    web.facts = Facts{};
    web.facts->last_ok = c.last_ok;
    web.facts->last_addr = "192.0.2.1:22";
    save({web});
    const ino_t before = inode(hosts_path());
    ASSERT_TRUE(store().record_connect_ok("web", "192.0.2.1:22").ok()) << c.last_ok;
    EXPECT_EQ(inode(hosts_path()) != before, c.rewritten) << c.last_ok;
  }
}

TEST_F(HostStoreTest, BrokenFileFailsEveryLoadWithThePath) {
  write_file(hosts_path(), "[[hosts]\nalias = 1\n");
  const auto starts_with_path = [&](const Error& e) {
    return e.code == ErrorCode::kIo && e.message.starts_with(hosts_path() + ": ");
  };
  EXPECT_TRUE(starts_with_path(store().list().error()));
  EXPECT_TRUE(starts_with_path(store().select("a").error()));
  EXPECT_TRUE(starts_with_path(store().add(make_host("a")).error()));
  EXPECT_TRUE(starts_with_path(store().remove("a").error()));
  EXPECT_TRUE(starts_with_path(store().save_facts("a", {}).error()));
  EXPECT_EQ(read_file(hosts_path()), "[[hosts]\nalias = 1\n");

  write_file(hosts_path(), "other = 1\n");
  EXPECT_TRUE(store().list()->empty());
  write_file(hosts_path(), std::string("hosts = []\n# \xff\n"));
  EXPECT_EQ(store().list().error(), Error(ErrorCode::kIo, "stream did not contain valid UTF-8"));
}

// A hosts.toml whose metadata cannot be read is not an empty inventory: the
// next change would otherwise replace it.
TEST_F(HostStoreTest, UnreadableMetadataIsAnErrorAndNothingIsWritten) {
  std::filesystem::create_symlink("hosts.toml", hosts_path());  // ELOOP on stat
  const Error eloop = file_error("read", hosts_path(), ELOOP);  // names the file
  EXPECT_EQ(store().list().error(), eloop);
  EXPECT_EQ(store().add(make_host("web")).error(), eloop);
  EXPECT_EQ(store().save_facts("web", {}).error(), eloop);
  EXPECT_TRUE(std::filesystem::is_symlink(hosts_path()));
}

TEST_F(HostStoreTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kProcs = 4, kEach = 8;
  const auto failures = test::run_in_processes(kProcs, [&](int p) {
    int failed = 0;
    for (int i = 0; i < kEach; ++i) {
      if (!store().add(make_host(fmt::format("h{}-{}", p, i))).ok()) ++failed;
    }
    return failed;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store().list()->size(), static_cast<std::size_t>(kProcs * kEach));
}

}  // namespace
}  // namespace vorn
