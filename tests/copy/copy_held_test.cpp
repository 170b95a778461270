// Copies held at their part file while something else happens to their destination or
// their source: a second copy to the same destination runs from start to end, or the
// source shrinks or is written to. The held copy's bytes go through a relay a step at a
// time and are held once its part file has some of them, so the other event comes while
// it is on its way, however loaded the machine.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "copy/copy_env.hpp"
#include "core/async/race_impl.hpp"
#include "harness/relay.hpp"
#include "support/part_files.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "vorntest";
constexpr std::size_t kMiB = 1024 * 1024;

// Holds a copy whose bytes go `way` through `relay` once the part file of `name` in
// `folder` holds 2 MiB, on a thread of its own.
class HeldAtPartFile {
 public:
  HeldAtPartFile(Relay& relay, Relay::Way way, fs::path folder, std::string name)
      : relay_(relay), thread_([this, way, folder = std::move(folder), name = std::move(name)] {
          held_ = relay_.advance_until(way, 256 * 1024, [&] {
            return over_ || part_file_size(folder, name) >= 2 * kMiB;
          }) && !over_;
          stepped_ = true;
        }) {}
  ~HeldAtPartFile() {
    over_ = true;
    relay_.resume();
    thread_.join();
  }
  HeldAtPartFile(const HeldAtPartFile&) = delete;
  HeldAtPartFile& operator=(const HeldAtPartFile&) = delete;

  // Waits until the copy is held (true) or the relay gave up on it (false).
  asio::awaitable<bool> wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stepped_) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return held_.load();
  }
  void release() { relay_.resume(); }

 private:
  Relay& relay_;
  std::atomic<bool> over_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> stepped_{false};
  std::thread thread_;
};

// A test server, a relay before it, a folder there and one here.
class CopyHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_ROOT();
    VORN_START_SSHD(started, SshdOptions{});
    sshd_ = std::move(started);
    relay_ = std::make_unique<Relay>(sshd_->address(), sshd_->port());
    dir_ = std::make_unique<UserDir>(kUser);
  }

  // Runs `body` with a connection straight to the server and one through the relay.
  void run_both(const std::function<asio::awaitable<void>(PooledConn, PooledConn)>& body) {
    dir_->give(dir_->str());
    run_as(env_, *sshd_, kUser, [&](PooledConn direct) -> asio::awaitable<void> {
      auto relaying = env_.connect(relay_->address(), relay_->port(), kUser, sshd_->key().string());
      auto relayed = co_await std::move(relaying);
      if (!relayed.ok()) {
        ADD_FAILURE() << "login through the relay: " << relayed.error().message;
        co_return;
      }
      auto running = body(direct, *relayed);
      co_await std::move(running);
    });
  }

  std::unique_ptr<TestSshd> sshd_;
  std::unique_ptr<Relay> relay_;
  ExecEnv env_;
  std::unique_ptr<UserDir> dir_;
  TempDir here_;
};

// Two copies to one destination at once, the first held at its part file while the
// second runs from start to end: each writes a part file of its own, the destination
// ends as the last one's source whole, and each answer's digest is what that copy
// wrote. Copies of the same source to the same destination (a retry beside the first
// run) do not share a part file either.
TEST_F(CopyHeld, TwoCopiesToOneDestinationLeaveOneSourceWhole) {
  Relay& relay = *relay_;
  const UserDir& dir = *dir_;
  TempDir& here = here_;
  struct Case {
    const char* name;
    bool upload;
    std::size_t size;
    bool same_source;
  } cases[] = {
      // Large ones are resumed by a rerun: their part file is looked at before it is made.
      {"small-up", true, 4 * kMiB, false},
      {"large-down", false, 17 * kMiB, false},
      {"same-large-up", true, 17 * kMiB, true},
      {"same-small-down", false, 4 * kMiB, true},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    const std::string a = random_bytes(c.size, seed++);
    const std::string b = c.same_source ? a : random_bytes(c.size + 4096, seed++);
    const fs::path src_folder = c.upload ? here.path() : fs::path(dir.str());
    spit((src_folder / (std::string(c.name) + ".a")).string(), a);
    spit((src_folder / (std::string(c.name) + ".b")).string(), b);
  }
  run_both([&](PooledConn conn, PooledConn relayed) -> asio::awaitable<void> {
    seed = 1;
    for (const auto& c : cases) {
      const std::string a = random_bytes(c.size, seed++);
      const std::string b = c.same_source ? a : random_bytes(c.size + 4096, seed++);
      const fs::path src_folder = c.upload ? here.path() : fs::path(dir.str());
      const fs::path dst_folder = c.upload ? fs::path(dir.str()) : here.path();
      const std::string name = std::string(c.name) + ".dst";
      auto endpoint = [&](const fs::path& folder, const std::string& file, bool remote_side) {
        const std::string path = (folder / file).string();
        return remote_side ? remote(path) : local(path);
      };
      const Endpoint first_src = endpoint(src_folder, std::string(c.name) + ".a", !c.upload);
      const Endpoint second_src =
          endpoint(src_folder, std::string(c.name) + (c.same_source ? ".a" : ".b"), !c.upload);
      const Endpoint dst = endpoint(dst_folder, name, c.upload);
      HeldAtPartFile held(relay, c.upload ? Relay::Way::kUp : Relay::Way::kDown, dst_folder, name);
      auto first = copy(relayed, {first_src}, dst);
      auto second = [&]() -> asio::awaitable<Result<CopyResult>> {
        auto waiting = held.wait();
        EXPECT_TRUE(co_await std::move(waiting)) << c.name << ": the first copy was never held";
        auto copying = copy(conn, {second_src}, dst);
        auto done = co_await std::move(copying);
        // The second copy's file is in place: the first one goes on.
        held.release();
        co_return done;
      };
      // vorn's join, not Asio's `&&`: the test's threads run the sides without a strand.
      auto both = join_all(std::move(first), second());
      auto [first_done, second_done] = co_await std::move(both);
      EXPECT_TRUE(first_done.ok()) << c.name << ": " << message_of(first_done);
      EXPECT_TRUE(second_done.ok()) << c.name << ": " << message_of(second_done);
      const std::string landed = read_file(dst_folder / name);
      EXPECT_TRUE(landed == a) << c.name << ": the destination is not the first source whole";
      if (first_done.ok()) {
        EXPECT_EQ(first_done->sha256, hex_sha(a)) << c.name;
      }
      if (second_done.ok()) {
        EXPECT_EQ(second_done->sha256, hex_sha(b)) << c.name;
      }
      EXPECT_TRUE(part_files_of(dst_folder, name).empty()) << c.name;
    }
  });
}

// A source that shrinks or is written to while its copy is held is not reported copied:
// BUSY names it, the destination keeps what it had and no part file stays. One that only
// grows (a log appended to) is copied as the plan found it, with a note of what was left
// out; one that grows with its first bytes rewritten is refused.
TEST_F(CopyHeld, ASourceChangedUnderItsCopyIsRefusedUnlessItOnlyGrew) {
  Relay& relay = *relay_;
  const UserDir& dir = *dir_;
  TempDir& here = here_;
  enum class Change { kShrink, kAppend, kRewriteLonger, kRewrite };
  struct Case {
    const char* name;
    bool upload;
    std::size_t size;
    Change change;
  } cases[] = {
      {"shrunk-up", true, 17 * kMiB, Change::kShrink},
      {"shrunk-down", false, 4 * kMiB, Change::kShrink},
      {"appended-up", true, 4 * kMiB, Change::kAppend},
      {"appended-down", false, 17 * kMiB, Change::kAppend},
      {"rewritten-longer-up", true, 4 * kMiB, Change::kRewriteLonger},
      {"rewritten-down", false, 17 * kMiB, Change::kRewrite},
  };
  unsigned seed = 40;
  for (const auto& c : cases) {
    const fs::path src_folder = c.upload ? here.path() : fs::path(dir.str());
    const fs::path dst_folder = c.upload ? fs::path(dir.str()) : here.path();
    spit((src_folder / c.name).string(), random_bytes(c.size, seed++));
    spit((dst_folder / (std::string(c.name) + ".dst")).string(), "old");
  }
  run_both([&](PooledConn, PooledConn relayed) -> asio::awaitable<void> {
    seed = 40;
    for (const auto& c : cases) {
      const std::string planned = random_bytes(c.size, seed++);
      const fs::path src_folder = c.upload ? here.path() : fs::path(dir.str());
      const fs::path dst_folder = c.upload ? fs::path(dir.str()) : here.path();
      const std::string src = (src_folder / c.name).string();
      const std::string name = std::string(c.name) + ".dst";
      const std::string dst = (dst_folder / name).string();
      const std::string shown = c.upload ? src : std::string(kCopyHost) + ":" + src;
      HeldAtPartFile held(relay, c.upload ? Relay::Way::kUp : Relay::Way::kDown, dst_folder, name);
      auto copying =
          copy(relayed, {c.upload ? local(src) : remote(src)}, c.upload ? remote(dst) : local(dst));
      auto changing = [&]() -> asio::awaitable<bool> {
        auto waiting = held.wait();
        const bool was_held = co_await std::move(waiting);
        switch (c.change) {
          case Change::kShrink:
            EXPECT_EQ(::truncate(src.c_str(), static_cast<off_t>(c.size / 2)), 0);
            break;
          case Change::kAppend: {
            std::ofstream(src, std::ios::binary | std::ios::app) << random_bytes(kMiB, 98);
            break;
          }
          case Change::kRewriteLonger:
            write_file(src, random_bytes(c.size + kMiB, 97));
            break;
          case Change::kRewrite: {
            // The same size, new bytes and a new time: only the time tells.
            write_file(src, random_bytes(c.size, 99));
            fs::last_write_time(src, fs::file_time_type::clock::now());
            break;
          }
        }
        held.release();
        co_return was_held;
      };
      auto both = join_all(std::move(copying), changing());
      auto [done, was_held] = co_await std::move(both);
      EXPECT_TRUE(was_held) << c.name << ": the copy was never held";
      EXPECT_TRUE(part_files_of(dst_folder, name).empty()) << c.name;
      if (c.change == Change::kAppend) {
        EXPECT_TRUE(done.ok()) << c.name << ": " << message_of(done);
        EXPECT_TRUE(read_file(dst) == planned) << c.name << ": not the source as planned";
        if (!done.ok()) continue;
        EXPECT_EQ(done->sha256, hex_sha(planned)) << c.name;
        const std::vector<std::string> note = {
            fmt::format("{} grew while it was copied: the {} bytes it had when the copy began "
                        "were copied, and the {} bytes added since were left out",
                        shown, c.size, kMiB)};
        EXPECT_EQ(done->warnings, note) << c.name;
        continue;
      }
      EXPECT_FALSE(done.ok()) << c.name << ": a source that changed was reported copied";
      if (!done.ok()) {
        EXPECT_EQ(done.error().code, ErrorCode::kBusy) << c.name;
        EXPECT_TRUE(done.error().message.starts_with(shown + " changed while it was copied ("))
            << done.error().message;
        EXPECT_TRUE(done.error().message.ends_with("); it was not copied")) << done.error().message;
        if (c.change == Change::kRewriteLonger) {
          EXPECT_NE(
              done.error().message.find(fmt::format(", and its first {} bytes changed)", c.size)),
              std::string::npos)
              << done.error().message;
        }
        EXPECT_EQ(done.error().hint.value_or(""), "copy it again once it has stopped changing");
      }
      EXPECT_EQ(read_file(dst), "old") << c.name;
    }
  });
}

// Another copy of the same source to the same destination (another vorn process: the same
// part file name) finishes while this one is held: it removes the part file it found, or
// renames it into place as its own when it resumed it. The held copy's rename then finds
// its part file gone; it is copied only when the destination holds what it wrote, which
// it checks (size and SHA-256), and says so; otherwise BUSY says what happened.
TEST_F(CopyHeld, ACopyWhosePartFileAnotherCopyTookSaysWhatBecameOfIt) {
  Relay& relay = *relay_;
  const UserDir& dir = *dir_;
  TempDir& here = here_;
  enum class Other { kPutSame, kRenamedPart, kPutOther };
  struct Case {
    const char* name;
    bool upload;
    std::size_t size;
    Other other;
  } cases[] = {
      {"same-up", true, 4 * kMiB, Other::kPutSame},
      {"same-down", false, 4 * kMiB, Other::kPutSame},
      {"resumed-up", true, 17 * kMiB, Other::kRenamedPart},
      {"resumed-down", false, 17 * kMiB, Other::kRenamedPart},
      {"other-up", true, 4 * kMiB, Other::kPutOther},
  };
  unsigned seed = 60;
  for (const auto& c : cases) {
    const fs::path src_folder = c.upload ? here.path() : fs::path(dir.str());
    spit((src_folder / c.name).string(), random_bytes(c.size, seed++));
  }
  run_both([&](PooledConn, PooledConn relayed) -> asio::awaitable<void> {
    seed = 60;
    for (const auto& c : cases) {
      const std::string content = random_bytes(c.size, seed++);
      const fs::path src_folder = c.upload ? here.path() : fs::path(dir.str());
      const fs::path dst_folder = c.upload ? fs::path(dir.str()) : here.path();
      const std::string src = (src_folder / c.name).string();
      const std::string name = std::string(c.name) + ".dst";
      const fs::path dst = dst_folder / name;
      const std::string shown =
          c.upload ? std::string(kCopyHost) + ":" + dst.string() : dst.string();
      HeldAtPartFile held(relay, c.upload ? Relay::Way::kUp : Relay::Way::kDown, dst_folder, name);
      auto copying = copy(relayed, {c.upload ? local(src) : remote(src)},
                          c.upload ? remote(dst.string()) : local(dst.string()));
      auto finishing_first = [&]() -> asio::awaitable<bool> {
        auto waiting = held.wait();
        const bool was_held = co_await std::move(waiting);
        const auto parts = part_files_of(dst_folder, name);
        EXPECT_EQ(parts.size(), 1u) << c.name;
        if (c.other == Other::kRenamedPart && parts.size() == 1) {
          fs::rename(parts[0], dst);
        } else {
          // The other copy's own part file, whole, renamed into place; the one it found
          // under the name both derive goes.
          const fs::path theirs = dst_folder / ("." + name + ".theirs.vorn-part");
          spit(theirs.string(), c.other == Other::kPutSame ? content : random_bytes(c.size, 7));
          dir.give(theirs.string());
          fs::rename(theirs, dst);
          for (const auto& p : parts) fs::remove(p);
        }
        held.release();
        co_return was_held;
      };
      auto both = join_all(std::move(copying), finishing_first());
      auto [done, was_held] = co_await std::move(both);
      EXPECT_TRUE(was_held) << c.name << ": the copy was never held";
      EXPECT_TRUE(part_files_of(dst_folder, name).empty()) << c.name;
      if (c.other == Other::kPutOther) {
        EXPECT_FALSE(done.ok()) << c.name;
        if (!done.ok()) {
          EXPECT_EQ(done.error().code, ErrorCode::kBusy);
          EXPECT_EQ(done.error().message,
                    fmt::format("{0}: this copy's part file went before it was renamed into "
                                "place (another copy of the same source to {0} renames or "
                                "removes it when it finishes), and {0} does not hold what this "
                                "copy wrote; it was not copied",
                                shown));
          EXPECT_EQ(done.error().hint.value_or(""),
                    "copy it again once the other copy has finished");
        }
        EXPECT_TRUE(read_file(dst) == random_bytes(c.size, 7)) << c.name;
        continue;
      }
      EXPECT_TRUE(done.ok()) << c.name << ": " << message_of(done);
      EXPECT_TRUE(read_file(dst) == content) << c.name;
      if (!done.ok()) continue;
      EXPECT_EQ(done->sha256, hex_sha(content)) << c.name;
      const std::vector<std::string> note = {fmt::format(
          "{} was put in place by another copy of the same source, which finished first; it "
          "holds this source whole (same size and SHA-256)",
          shown)};
      EXPECT_EQ(done->warnings, note) << c.name;
      // Dated as the source, so that the next copy finds it unchanged.
      struct stat a {
      }, b{};
      EXPECT_EQ(::stat(src.c_str(), &a), 0);
      EXPECT_EQ(::stat(dst.c_str(), &b), 0);
      EXPECT_EQ(a.st_mtime, b.st_mtime) << c.name;
    }
  });
}

// Writes `content` at `path` (its folders made) dated `age` back.
void put_dated(const fs::path& path, std::string_view content, std::chrono::hours age) {
  fs::create_directories(path.parent_path());
  write_file(path, std::string(content));
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Runs `hook` in every copy between its plan and its first change, until it goes.
class PlannedHook {
 public:
  explicit PlannedHook(CopyPlannedHook hook) { set_copy_planned_hook(std::move(hook)); }
  ~PlannedHook() { set_copy_planned_hook(nullptr); }
  PlannedHook(const PlannedHook&) = delete;
  PlannedHook& operator=(const PlannedHook&) = delete;
};

// A copy with --delete held between its listing of the destination and its removals
// while another copy writes there, in both directions and on a host without perl (where
// the shell looks and removes): what the other copy wrote over an extra or into an
// extra folder stays (the folder too) and is counted as kept; the extras nobody
// touched, files and a folder, go. On this machine a file put in an extra's place with
// the same size and time is told apart too (by its inode); a host's listing has none,
// so there such a file is not a case.
TEST_F(CopyHeld, DeleteKeepsWhatAnotherCopyWroteAfterItsListing) {
  const UserDir& dir = *dir_;
  TempDir& here = here_;
  struct Case {
    const char* name;
    bool upload;
  };
  const std::vector<std::string> written = {"b1", "b2", "b3", "old/sub/new"};
  auto one = [&](PooledConn conn, Case c) -> asio::awaitable<void> {
    const fs::path from = c.upload ? here.path() : fs::path(dir.str());
    const fs::path race =
        (c.upload ? fs::path(dir.str()) : here.path()) / (std::string("race-") + c.name);
    const fs::path ta = from / (std::string("TA-") + c.name);
    const fs::path tb = from / (std::string("TB-") + c.name);
    for (const char* a : {"a1", "a2"}) put_dated(ta / a, std::string("source a ") + a, 1h);
    for (const auto& b : written) put_dated(tb / b, "new content of " + b, 1h);
    // The destination: old copies of B's files (other sizes and times), extras nobody
    // touches, a folder B writes into and one it does not.
    for (const auto& b : written) {
      if (b != "old/sub/new") put_dated(race / b, "old", 2h);
    }
    for (const char* extra : {"gone1", "void/z", "old/y", "old/sub/x"})
      put_dated(race / extra, "x", 2h);
    std::vector<std::string> b_files = written;
    if (!c.upload) {
      put_dated(race / "same", "AAAA", 3h);
      put_dated(tb / "same", "BBBB", 3h);
      b_files.push_back("same");
    }
    dir.give(dir.str());
    auto endpoint = [&](const fs::path& p, bool host) {
      return host ? remote(p.string()) : local(p.string());
    };
    std::optional<Result<CopyResult>> other;
    PlannedHook hook([&](const Endpoint&, const CopyOptions& opts) -> asio::awaitable<void> {
      if (!opts.delete_) co_return;
      CopyOptions by_content;
      by_content.checksum = true;  // writes "same" too, whose size and time are the old ones
      auto copying =
          copy(conn, {endpoint(tb / ".", !c.upload)}, endpoint(race, c.upload), by_content);
      other = co_await std::move(copying);
    });
    CopyOptions del;
    del.delete_ = true;
    auto copying = copy(conn, {endpoint(ta / ".", !c.upload)}, endpoint(race, c.upload), del);
    auto done = co_await std::move(copying);
    EXPECT_TRUE(done.ok()) << c.name << ": " << message_of(done);
    EXPECT_TRUE(other && other->ok())
        << c.name << ": " << (other ? message_of(*other) : "the other copy never ran");
    if (other && other->ok()) {
      EXPECT_EQ((*other)->files, b_files.size()) << c.name;
    }
    for (const auto& b : b_files) {
      EXPECT_EQ(read_file(race / b), b == "same" ? "BBBB" : "new content of " + b)
          << c.name << " " << b;
    }
    for (const char* a : {"a1", "a2"})
      EXPECT_EQ(read_file(race / a), std::string("source a ") + a) << c.name;
    for (const char* gone : {"gone1", "void", "old/y", "old/sub/x"})
      EXPECT_FALSE(fs::exists(race / gone)) << c.name << " " << gone;
    if (done.ok()) {
      EXPECT_EQ(done->deleted, 2u) << c.name;                   // gone1 and void
      EXPECT_EQ(done->kept_changed, b_files.size()) << c.name;  // B's files over extras, and old
      const std::string at = c.upload ? std::string(kCopyHost) + ":" : "";
      std::vector<std::string> deletions;
      for (const auto& line : done->changed) {
        if (line.starts_with("- ")) deletions.push_back(line);
      }
      EXPECT_EQ(deletions, (std::vector<std::string>{"- " + at + (race / "gone1").string(),
                                                     "- " + at + (race / "void").string()}))
          << c.name;
    }
  };
  run_both([&](PooledConn conn, PooledConn) -> asio::awaitable<void> {
    for (const Case c : {Case{"up", true}, Case{"down", false}}) {
      auto running = one(conn, c);
      co_await std::move(running);
    }
  });
  ToolsWithoutHash no_perl({"perl"});
  VORN_START_SSHD(shell_only, no_perl.sshd_options());
  run_as(env_, *shell_only, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto running = one(conn, Case{"up-sh", true});
    co_await std::move(running);
  });
}

}  // namespace
}  // namespace vorn::test
