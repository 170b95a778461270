// Copies whose connection dies or stalls half-way: the server's processes killed, or
// the bytes held back by a relay that keeps the connection open. The request must end
// with the lost connection named, let go of everything it held, and leave what a rerun
// needs (the part file of a large file), and the rerun must connect again and finish.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "copy/copy_env.hpp"
#include "engine/ssh/sftp.hpp"
#include "env/engine_env.hpp"
#include "env/exec_env.hpp"
#include "harness/relay.hpp"
#include "support/eventually.hpp"
#include "support/part_files.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "vorntest";
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kTreeFiles = 400;

enum class Fault { kKill, kStall };

std::uint64_t number(const json::Value& v, std::string_view key) {
  const json::Value& f = field(v, key);
  return f.is_u64() ? f.as_u64() : 0;
}

// Files below `root` whose names hold "vorn-part".
std::size_t part_files_below(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find("vorn-part") != std::string::npos) ++n;
  }
  return n;
}

// Regular files below `root` whose names hold no "vorn-part".
std::size_t whole_files(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) &&
        it->path().filename().string().find("vorn-part") == std::string::npos)
      ++n;
  }
  return n;
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Whether a descriptor of this process (the engine's) has `path` open.
bool held_open_here(const fs::path& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    if (fs::read_symlink(e.path(), rec) == path) return true;
  }
  return false;
}

// The tree: kTreeFiles small files in ten folders.
void make_tree(const fs::path& root) {
  for (std::size_t i = 0; i < kTreeFiles; ++i) {
    const fs::path p = root / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    spit(p.string(), random_bytes(2048 + i, static_cast<unsigned>(i)));
  }
}

struct DropCase {
  const char* name;
  bool upload;
  bool tree;
  Fault fault;
  // The tree given as SRC (not SRC/.), with a large file in it, onto a destination the
  // first run makes: the answer names SRC/. for the rerun, which finishes it in place.
  bool plain = false;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class CopyDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(CopyDrop, EndsTheRequestAndTheRerunFinishes) {
  const DropCase& c = GetParam();
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  // A stalled connection is given up after a few unanswered keepalives. A killed one needs
  // none, and keepalives a second apart would give up the transfer the relay holds for the
  // kill if the test were slow to make it.
  EngineEnv env([&c](Config& config) {
    if (c.fault == Fault::kStall) config.keepalive_secs = 1;
  });
  Relay relay(sshd->address(), sshd->port());
  Host h = host_of("web1", *sshd, kUser);
  h.host = relay.address();
  h.port = relay.port();
  env.save_hosts({h});
  UserDir there(kUser);
  TempDir here;
  const fs::path src_root = c.upload ? fs::path(here.str()) : fs::path(there.str());
  const fs::path dst_root = c.upload ? fs::path(there.str()) : fs::path(here.str());
  const fs::path src = src_root / "src";
  const fs::path dst = dst_root / "dst";
  // Large enough to be resumed.
  const std::string big = random_bytes(24 * kMiB + 5, 3);
  if (c.tree) {
    make_tree(src);
    if (c.plain) spit((src / "big").string(), big);
  } else {
    spit(src.string(), big);
  }
  there.give(there.str());
  // How far the copy has come: bytes in the part file, or files in place.
  auto progress = [&]() -> std::uintmax_t {
    if (c.plain && part_file_size(dst, "big") == 0) return 0;
    return c.tree ? whole_files(dst) : part_file_size(dst_root, "dst");
  };
  const std::uintmax_t total = c.tree ? kTreeFiles : big.size();

  req::Copy request;
  // A tree's content goes into dst, which the first run makes and the rerun finds.
  const std::string from = c.tree && !c.plain ? (src / ".").string() : src.string();
  request.srcs = {c.upload ? local(from) : Endpoint{"web1", from}};
  request.dst = c.upload ? Endpoint{"web1", dst.string()} : local(dst.string());
  std::future<Answer> copying = env.spawn(Request{request});
  // The copy's bytes go through a step at a time, so it stands a step past the point
  // the test waits for, however long the test takes to see it: the fault comes while
  // the copy is under way.
  const std::uint64_t step = c.tree ? 32 * 1024 : 256 * 1024;
  ASSERT_TRUE(relay.advance_until(c.upload ? Relay::Way::kUp : Relay::Way::kDown, step, [&] {
    return progress() >= (c.tree ? 10 : 2 * kMiB);
  })) << "the copy never got going";
  // Held where it stands: nothing more reaches either end.
  relay.pause();
  EXPECT_LT(progress(), total) << "the copy was over before the fault came";
  if (c.fault == Fault::kKill) {
    EXPECT_GT(sshd->kill_sessions(), 0);
    relay.resume();
  }
  // A guard against a hang only: the keepalive gives a stalled connection up in seconds.
  ASSERT_EQ(copying.wait_for(180s), std::future_status::ready) << "the copy never ended";
  const Answer failed = copying.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::kConnect) << failed.error().message;
  EXPECT_NE(failed.error().message.find("the connection to web1 was lost ("), std::string::npos)
      << failed.error().message;
  // The cause: the keepalives that went unanswered, or the library's word for the end
  // (not a handshake cut short, which this was not).
  if (c.fault == Fault::kStall) {
    EXPECT_NE(failed.error().message.find("keepalive"), std::string::npos)
        << failed.error().message;
  } else {
    EXPECT_EQ(failed.error().message.find("handshake"), std::string::npos)
        << failed.error().message;
  }
  EXPECT_EQ(failed.error().hint.value_or("").find("check the host with `vorn host test web1`"), 0u);
  if (c.plain) {
    // dst exists now: the same request would copy src into it. The answer names the one
    // that finishes this copy.
    const std::string contents = (c.upload ? "" : "web1:") + src.string() + "/.";
    const std::string made = (c.upload ? "web1:" : "") + dst.string();
    EXPECT_NE(failed.error().message.find("; rerun with " + contents +
                                          " as the source to finish: unchanged files are "
                                          "skipped)"),
              std::string::npos)
        << failed.error().message;
    EXPECT_EQ(failed.error().hint.value_or(""),
              "check the host with `vorn host test web1`, then run the copy again with " +
                  contents + " as the source: " + made +
                  " exists now, and the same copy would put src inside it (a file of 16 MiB "
                  "or more resumes where it stopped)");
    request.srcs = {c.upload ? local(src.string() + "/.") : Endpoint{"web1", src.string() + "/."}};
  }
  EXPECT_EQ(env.engine().in_flight(), 0u);
  if (!c.tree) {
    const auto parts = part_files_of(dst_root, "dst");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_GT(size_or_zero(parts[0]), 0u) << "the part file of a large file is kept for the rerun";
    if (!c.upload) {
      EXPECT_TRUE(eventually([&] { return !held_open_here(parts[0]); }));
    }
  }
  if (c.fault == Fault::kStall) {
    // The stalled server end goes now, with what the relay held back.
    relay.cut();
    relay.resume();
  }

  const Answer again = env.call(Request{request});
  ASSERT_TRUE(again.ok()) << again.error().message;
  if (c.tree) {
    EXPECT_TRUE(tree_of(dst.string()) == tree_of(src.string()));
    // Nothing of the cut run is left: its part files went with the files they were for.
    EXPECT_EQ(part_files_below(dst), 0u);
    if (c.plain) {
      EXPECT_EQ(number(*again, "resumed"), 1u);
    }
  } else {
    EXPECT_EQ(number(*again, "resumed"), 1u);
    EXPECT_TRUE(read_file(dst) == big);
    EXPECT_TRUE(part_files_of(dst_root, "dst").empty());
  }
  // The failed copy made no connection of its own after the fault; the rerun made one.
  EXPECT_EQ(relay.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    KillAndStall, CopyDrop,
    ::testing::Values(DropCase{"LargeDownloadKilled", false, false, Fault::kKill},
                      DropCase{"LargeDownloadStalled", false, false, Fault::kStall},
                      DropCase{"LargeUploadKilled", true, false, Fault::kKill},
                      DropCase{"LargeUploadStalled", true, false, Fault::kStall},
                      DropCase{"TreeDownloadKilled", false, true, Fault::kKill},
                      DropCase{"TreeDownloadStalled", false, true, Fault::kStall},
                      DropCase{"TreeUploadKilled", true, true, Fault::kKill},
                      DropCase{"TreeUploadStalled", true, true, Fault::kStall},
                      DropCase{"PlainTreeUploadKilled", true, true, Fault::kKill, true},
                      DropCase{"PlainTreeDownloadKilled", false, true, Fault::kKill, true}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// The client's request time-out covers a reply whose first bytes came in and whose rest
// never does, as it covers one not begun: it fails at the time-out, long before the
// keepalives (30 s apart here) would end the connection.
TEST(CopyDropSftp, AReplyHeldUpPartWayFailsAtTheRequestTimeOut) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  dir.put("file", random_bytes(kMiB, 5));
  Relay relay(sshd->address(), sshd->port());
  env.run([&]() -> asio::awaitable<int> {
    auto connecting = env.connect(relay.address(), relay.port(), kUser);
    auto conn = co_await std::move(connecting);
    if (!conn.ok()) {
      ADD_FAILURE() << conn.error().message;
      co_return 0;
    }
    auto opening = (*conn)->open_channel();
    auto channel = co_await std::move(opening);
    if (!channel.ok()) {
      ADD_FAILURE() << channel.error().message;
      co_return 0;
    }
    auto asking = channel->request_subsystem("sftp");
    EXPECT_TRUE((co_await std::move(asking)).ok());
    SftpOptions options;
    options.request_timeout = 2s;
    auto starting = SftpClient::start(std::move(*channel), options);
    auto client = co_await std::move(starting);
    if (!client.ok()) {
      ADD_FAILURE() << client.error().text;
      co_return 0;
    }
    SftpClient& c = **client;
    auto o = c.open(dir / "file", kSftpRead, sftp::Attrs{});
    auto h = co_await std::move(o);
    if (!h.ok()) {
      ADD_FAILURE() << h.error().text;
      co_return 0;
    }
    // A READ's reply of 128 KiB comes in SSH packets of 32 KiB: the first whole packet
    // of it arrives, the rest is held back.
    EXPECT_EQ(c.read_chunk(), 128u * 1024);
    const std::uint64_t before = relay.relayed_down();
    relay.hold_downstream_after(48 * 1024);
    auto reading = c.request(sftp::kRead, SftpClient::read_body(*h, 0, c.read_chunk()));
    auto reply = co_await std::move(reading);
    EXPECT_EQ(reply.ok() ? "a reply" : reply.error().text, "Timeout");
    const std::uint64_t came = relay.relayed_down() - before;
    EXPECT_TRUE(came >= 48 * 1024 && came < 128 * 1024) << came << " bytes came through";
    co_return 0;
  }());
}

}  // namespace
}  // namespace vorn::test
