// Copies through sudo against a real sshd: root-only sources and destinations reached
// through a private staging folder and root scripts, as the sudo test users scripts/setup
// made (vornnopw without a password, vornsudo with one), and through the engine's copy
// request for a root login and stored or missing sudo passwords.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include "copy/copy_env.hpp"
#include "core/async/race_impl.hpp"
#include "core/random_id.hpp"
#include "env/engine_env.hpp"
#include "harness/relay.hpp"
#include "support/part_files.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder only root can enter, removed at the end.
class RootDir {
 public:
  RootDir() : path_("/tmp/vorn-root-" + random_id(10)) {
    fs::create_directory(path_);
    ::chmod(path_.c_str(), 0700);
  }
  ~RootDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;
  const std::string& str() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The copies' environment, a local folder holding the file "small", and a folder
// only root may enter to copy it into.
struct SmallFileToRoot {
  ExecEnv env;
  TempDir here;
  RootDir root;

  SmallFileToRoot() { spit(here.str() + "/small", "small"); }
};

std::set<std::string> staging_folders(const std::string& user) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home_of(user) + "/.vorn/tmp", ec)) {
    if (e.path().filename().string().starts_with("cp-")) out.insert(e.path().string());
  }
  return out;
}

// What a folder holds, with owners and times: for a test that finds one left behind.
std::string described(const std::string& folder) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out += "\n  " + it->path().lexically_relative(folder).string() +
           (S_ISDIR(st.st_mode) ? "/" : "") + " uid " + std::to_string(st.st_uid) + " mtime " +
           std::to_string(st.st_mtime);
  }
  struct stat top {};
  ::stat(folder.c_str(), &top);
  return "(made " + std::to_string(top.st_mtime) + ")" + (out.empty() ? " empty" : out);
}

// Holds a user's staging folders for one test: every test process on the machine logs
// in as the same sudo users, and a test that checks which staging folders its copies
// left must not count another run's copies still at work. Taken with a blocking
// flock, which ends with the process that holds it.
class StagingFoldersLock {
 public:
  explicit StagingFoldersLock(const std::string& user)
      : fd_(::open(("/tmp/vorn-test-staging-" + user + ".lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StagingFoldersLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StagingFoldersLock(const StagingFoldersLock&) = delete;
  StagingFoldersLock& operator=(const StagingFoldersLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::uint32_t mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::uint32_t>(st.st_mtime);
}

TEST(CopySudo, RootOnlyPathsBothWaysThroughStaging) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  TempDir here;
  RootDir root;
  const CopyAccess as_root{true, std::nullopt};
  const uid_t other = owner_of(home_of("vorntest"));
  // Root-only sources.
  fs::create_directories(root / "src/sub");
  spit(root / "src/secret", "top secret");
  ::chmod((root / "src/secret").c_str(), 0600);
  spit(root / "src/sub/inner", "inner");
  // A root-only destination: a file owned by someone else keeps its owner and mode, an
  // identical one is left alone, and a link planted at the old temporary name leads
  // nowhere now.
  const std::string dst = root / "dst";
  fs::create_directories(dst + "/adir");
  spit(dst + "/keep.conf", "old");
  ::chown((dst + "/keep.conf").c_str(), other, other);
  ::chmod((dst + "/keep.conf").c_str(), 0640);
  spit(dst + "/same.txt", "same");
  const std::uint32_t same_mtime = mtime_of(dst + "/same.txt") - 100;
  fs::last_write_time(dst + "/same.txt", fs::last_write_time(dst + "/same.txt") - 100s);
  spit(root / "victim", "victim");
  fs::create_symlink(root / "victim", dst + "/new.txt.vorn-part");
  const std::string up = here.str() + "/up";
  fs::create_directories(up);
  spit(up + "/keep.conf", "new");
  spit(up + "/same.txt", "same");
  spit(up + "/new.txt", "brand new");
  fs::create_directories(here.str() + "/nl");
  spit(here.str() + "/nl/bad\nname", "x");
  fs::create_directories(here.str() + "/clash");
  spit(here.str() + "/clash/adir", "a file where a folder is");
  spit(here.str() + "/one", "one file");
  const StagingFoldersLock lock(kNoPasswordUser);
  ASSERT_TRUE(lock.held());
  // A staging folder left over from a day and more ago goes with the next staged copy.
  const std::string stale = home_of(kNoPasswordUser) + "/.vorn/tmp/cp-stale" + random_id(4);
  fs::create_directories(stale);
  const passwd* pw = ::getpwnam(kNoPasswordUser);
  ASSERT_NE(pw, nullptr);
  for (const std::string& p :
       {home_of(kNoPasswordUser) + "/.vorn", home_of(kNoPasswordUser) + "/.vorn/tmp", stale}) {
    (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
  }
  fs::last_write_time(stale, fs::file_time_type::clock::now() - 48h);
  const std::set<std::string> before = staging_folders(kNoPasswordUser);

  run_as(env, *sshd, kNoPasswordUser, [&](PooledConn conn) -> asio::awaitable<void> {
    // Down: a root-only folder and a root-only file.
    auto down_op =
        copy(conn, {remote(root / "src")}, local(here.str() + "/down/"), {}, std::nullopt, as_root);
    auto down = co_await std::move(down_op);
    EXPECT_TRUE(down.ok()) << message_of(down);
    EXPECT_EQ(
        tree_of(here.str() + "/down/src"),
        (std::map<std::string, std::string>{{"secret", "top secret"}, {"sub/inner", "inner"}}));
    EXPECT_TRUE(down.ok() && down->tree_sha256.has_value());
    auto file_op = copy(conn, {remote(root / "src/secret")}, local(here.str() + "/secret"), {},
                        std::nullopt, as_root);
    auto file = co_await std::move(file_op);
    EXPECT_TRUE(file.ok() && file->sha256 == hex_sha("top secret")) << message_of(file);
    EXPECT_EQ(mode_of(here.str() + "/secret"), 0600);
    // Without sudo the login user is refused, with the hint to use it.
    auto refused_op = copy(conn, {remote(root / "src/secret")}, local(here.str() + "/x"));
    auto refused = co_await std::move(refused_op);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.ok() ? std::nullopt : refused.error().hint, "retry with --sudo");

    // Up into the root-only folder's contents.
    auto up_op = copy(conn, {local(up + "/.")}, remote(dst), {}, std::nullopt, as_root);
    auto upped = co_await std::move(up_op);
    EXPECT_TRUE(upped.ok()) << message_of(upped);
    if (upped.ok()) {
      EXPECT_EQ(upped->files, 2u);
      EXPECT_EQ(upped->unchanged, 1u);
      EXPECT_EQ(upped->targets, std::vector<std::string>{std::string(kCopyHost) + ":" + dst});
      const std::vector<std::string> changed = {std::string(kCopyHost) + ":" + dst + "/keep.conf",
                                                std::string(kCopyHost) + ":" + dst + "/new.txt"};
      EXPECT_EQ(upped->changed, (std::vector<std::string>{"+ " + changed[0], "+ " + changed[1]}));
    }
    EXPECT_EQ(read_file(dst + "/keep.conf"), "new");
    EXPECT_EQ(owner_of(dst + "/keep.conf"), other);
    EXPECT_EQ(mode_of(dst + "/keep.conf"), 0640);
    EXPECT_EQ(read_file(dst + "/new.txt"), "brand new");
    EXPECT_EQ(owner_of(dst + "/new.txt"), 0u);
    EXPECT_EQ(mtime_of(dst + "/same.txt"), same_mtime);
    EXPECT_EQ(read_file(root / "victim"), "victim");

    // One file onto a new root-only name, with a mode.
    auto one_op =
        copy(conn, {local(here.str() + "/one")}, remote(root / "renamed"), {}, 0600, as_root);
    auto one = co_await std::move(one_op);
    EXPECT_TRUE(one.ok() && one->sha256 == hex_sha("one file")) << message_of(one);
    EXPECT_EQ(read_file(root / "renamed"), "one file");
    EXPECT_EQ(mode_of(root / "renamed"), 0600);

    // A dry run names the real destination and changes nothing; verify is skipped, said.
    CopyOptions dry;
    dry.dry_run = true;
    auto dry_op =
        copy(conn, {local(here.str() + "/one")}, remote(root / "dry"), dry, std::nullopt, as_root);
    auto dried = co_await std::move(dry_op);
    EXPECT_TRUE(dried.ok() &&
                dried->changed ==
                    std::vector<std::string>{"+ " + std::string(kCopyHost) + ":" + root / "dry"})
        << message_of(dried);
    EXPECT_FALSE(fs::exists(root / "dry"));
    CopyOptions verify;
    verify.verify = true;
    auto verify_op = copy(conn, {local(here.str() + "/one")}, remote(root / "verified"), verify,
                          std::nullopt, as_root);
    auto verified = co_await std::move(verify_op);
    EXPECT_TRUE(verified.ok() && !verified->verified && verified->warnings.size() == 1)
        << message_of(verified);
    if (verified.ok() && !verified->warnings.empty()) {
      EXPECT_EQ(verified->warnings[0],
                "verify skipped: files installed as root through sudo on web are not read back");
    }

    // A name with a line feed would shift root's input: refused before anything moves.
    auto nl_op =
        copy(conn, {local(here.str() + "/nl")}, remote(dst + "/"), {}, std::nullopt, as_root);
    auto nl = co_await std::move(nl_op);
    EXPECT_EQ(message_of(nl),
              here.str() + "/nl/bad\nname: file names with newlines are not supported");
    EXPECT_FALSE(fs::exists(dst + "/nl"));
    // A file cannot replace a folder; the rest is installed and the folder named.
    auto clash_op =
        copy(conn, {local(here.str() + "/clash/.")}, remote(dst), {}, std::nullopt, as_root);
    auto clash = co_await std::move(clash_op);
    EXPECT_EQ(message_of(clash), "installing as root failed for: " + dst + "/adir");
    EXPECT_TRUE(fs::is_directory(dst + "/adir") && fs::is_empty(dst + "/adir"));
    CopyOptions del;
    del.delete_ = true;
    auto del_op = copy(conn, {local(up)}, remote(dst), del, std::nullopt, as_root);
    auto deleted = co_await std::move(del_op);
    EXPECT_EQ(message_of(deleted), "--delete cannot be combined with --sudo on the destination");
  });
  // Every staging folder of these copies is gone, and so is the stale one.
  std::set<std::string> after = staging_folders(kNoPasswordUser);
  EXPECT_FALSE(after.contains(stale));
  for (const auto& s : after) {
    EXPECT_TRUE(before.contains(s)) << s << " was left behind " << described(s);
  }
  EXPECT_EQ(mode_of(home_of(kNoPasswordUser) + "/.vorn/tmp"), 0700);
}

TEST(CopySudo, PasswordsAndACancelledCopy) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  SmallFileToRoot places;
  auto& [env, here, root] = places;
  // Far more than the relay lets through before it holds the copy (below).
  // Its name is this run's own: the sudo users' homes are shared with every other test
  // process on the machine, and another run's part file must not stand for this one's.
  const std::string big = "big-" + random_id(8);
  spit(here.str() + "/" + big, random_bytes(48 * 1024 * 1024, 5));
  Relay relay(sshd->address(), sshd->port());
  std::atomic<bool> held{false}, over{false};
  std::string staged_in;  // written by the stepper before it sets `held`
  std::string cancelled_in;
  std::string ended_first;
  bool cancelled = false;
  run_as(env, *sshd, kSudoUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto good_op = copy(conn, {local(here.str() + "/small")}, remote(root / "small"), {},
                        std::nullopt, CopyAccess{true, sudo_password()});
    auto good = co_await std::move(good_op);
    EXPECT_TRUE(good.ok()) << message_of(good);
    EXPECT_EQ(read_file(root / "small"), "small");
    const std::string hint = "store the sudo password with `vorn host set-password <host> --sudo`";
    for (std::optional<std::string> pw :
         {std::optional<std::string>{}, std::optional<std::string>{"wrong"}}) {
      auto bad_op = copy(conn, {local(here.str() + "/small")}, remote(root / "other"), {},
                         std::nullopt, CopyAccess{true, pw});
      auto bad = co_await std::move(bad_op);
      EXPECT_FALSE(bad.ok());
      if (!bad.ok()) {
        EXPECT_EQ(bad.error().code, ErrorCode::kRemote);
        EXPECT_EQ(bad.error().hint, hint) << bad.error().message;
        EXPECT_TRUE(bad.error().message.starts_with("stat web:" + root / "other: "))
            << bad.error().message;
      }
    }
    EXPECT_FALSE(fs::exists(root / "other"));

    // Cancelled while the big file is being written into the staging folder: the staging
    // folder still goes, from a task of its own. The file goes over a connection through
    // the relay, a step at a time, and is held once its part file has some of it, so the
    // cancel comes while it is on its way, however fast the machine.
    auto relaying = env.connect(relay.address(), relay.port(), kSudoUser, sshd->key().string());
    auto relayed = co_await std::move(relaying);
    if (!relayed.ok()) {
      ADD_FAILURE() << "login through the relay: " << relayed.error().message;
      co_return;
    }
    std::thread stepper([&] {
      held = relay.advance_until(Relay::Way::kUp, 256 * 1024, [&] {
        if (over) return true;
        for (const auto& s : staging_folders(kSudoUser)) {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(s + "/d", ec)) {
            if (is_part_file_of(e.path().filename().string(), big) && e.file_size(ec) > 0) {
              staged_in = s;
              return true;
            }
          }
        }
        return false;
      }) && !over;
    });
    auto watch = [&]() -> asio::awaitable<std::string> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!held) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return staged_in;
    };
    auto big_op = copy(*relayed, {local(here.str() + "/" + big)}, remote(root / big), {},
                       std::nullopt, CopyAccess{true, sudo_password()});
    // vorn's race, not Asio's `||`: the test's threads run the sides without a strand.
    auto racing = race(std::move(big_op), watch());
    auto raced = co_await std::move(racing);
    // The copy has ended, and the stepper with it (at once when it has held the copy):
    // the clean-up may go out now.
    over = true;
    stepper.join();
    relay.resume();
    if (raced.index() == 1) {
      cancelled = true;
      cancelled_in = std::get<1>(raced);
    } else {
      ended_first = message_of(std::get<0>(raced));
    }
  });
  ASSERT_TRUE(cancelled) << "the copy ended before it was cancelled: " << ended_first;
  // env.run returns once every task it started has ended, the clean-up included.
  EXPECT_FALSE(fs::exists(cancelled_in)) << cancelled_in << " " << described(cancelled_in);
  EXPECT_FALSE(fs::exists(root / big));
}

TEST(CopySudo, ACopyCancelledAsItsStagingFolderAppearsLeavesNone) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  SmallFileToRoot places;
  auto& [env, here, root] = places;
  const StagingFoldersLock lock(kNoPasswordUser);
  ASSERT_TRUE(lock.held());
  const std::set<std::string> before = staging_folders(kNoPasswordUser);
  int cancelled = 0;
  run_as(env, *sshd, kNoPasswordUser, [&](PooledConn conn) -> asio::awaitable<void> {
    // Ends as soon as a staging folder of this round exists: the command that made it
    // may not have answered yet. A round's own folder is one that was not there when it
    // began (an earlier round's may still be on its way out).
    auto watch = [&](std::set<std::string> known) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        for (const auto& s : staging_folders(kNoPasswordUser)) {
          if (!known.contains(s)) co_return;
        }
        timer.expires_after(0ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    for (int round = 0; round < 5; ++round) {
      auto copy_op = copy(conn, {local(here.str() + "/small")}, remote(root / "small"), {},
                          std::nullopt, CopyAccess{true, std::nullopt});
      auto racing = race(std::move(copy_op), watch(staging_folders(kNoPasswordUser)));
      auto raced = co_await std::move(racing);
      if (raced.index() == 1) ++cancelled;
    }
  });
  if (cancelled == 0) GTEST_SKIP() << "every copy ended before it could be cancelled";
  // env.run returns once every task it started has ended, the clean-ups included.
  for (const auto& s : staging_folders(kNoPasswordUser)) {
    if (before.contains(s)) continue;
    ADD_FAILURE() << s << " was left behind " << described(s);
    std::error_code ec;
    fs::remove_all(s, ec);
  }
}

TEST(CopySudo, ThroughTheCopyRequest) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("asroot", *sshd, "root"), host_of("withpw", *sshd, kSudoUser),
                  host_of("unstored", *sshd, kSudoUser)});
  env.set_secret("host/withpw/sudo", sudo_password());
  TempDir here;
  RootDir root;
  spit(root / "secret", "root only");
  ::chmod((root / "secret").c_str(), 0600);
  auto request = [&](Endpoint src, Endpoint dst) {
    req::Copy c;
    c.srcs = {std::move(src)};
    c.dst = std::move(dst);
    c.sudo = true;
    return Request{c};
  };
  // A root login reads directly: nothing is staged in root's home.
  Answer direct = env.call(request(Endpoint{"asroot", root / "secret"}, local(here.str() + "/a")));
  EXPECT_TRUE(direct.ok()) << (direct.ok() ? "" : direct.error().message);
  EXPECT_EQ(read_file(here.str() + "/a"), "root only");
  Answer staged = env.call(request(local(here.str() + "/a"), Endpoint{"withpw", root / "copied"}));
  EXPECT_TRUE(staged.ok()) << (staged.ok() ? "" : staged.error().message);
  EXPECT_EQ(read_file(root / "copied"), "root only");
  EXPECT_EQ(owner_of(root / "copied"), 0u);
  Answer missing =
      env.call(request(Endpoint{"unstored", root / "secret"}, local(here.str() + "/b")));
  EXPECT_FALSE(missing.ok());
  if (!missing.ok()) {
    EXPECT_EQ(missing.error().hint,
              "store the sudo password with `vorn host set-password <host> --sudo`");
    EXPECT_TRUE(missing.error().message.starts_with("read unstored:" + root / "secret: "))
        << missing.error().message;
  }
  EXPECT_FALSE(fs::exists(here.str() + "/b"));
}

}  // namespace
}  // namespace vorn::test
