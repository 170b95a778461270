// File requests whose connection dies or stalls while they run: the server's processes
// killed, or the bytes held back by a relay that keeps the connection open. Each request
// ends with the lost connection named and nothing left in flight, and the next request
// connects again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "core/base64.hpp"
#include "env/engine_env.hpp"
#include "env/files_env.hpp"
#include "harness/relay.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "vorntest";
constexpr std::uint64_t kMiB = 1024 * 1024;

enum class Fault { kKill, kStall };
enum class Kind { kList, kRead, kWrite };

struct FileDropCase {
  const char* name;
  Kind kind;
  Fault fault;
};

void PrintTo(const FileDropCase& c, std::ostream* os) { *os << c.name; }

class FileDrop : public ::testing::TestWithParam<FileDropCase> {};

TEST_P(FileDrop, EndsNamingTheLostConnection) {
  const FileDropCase& c = GetParam();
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
  UserDir dir(kUser);

  // Each request moves megabytes, so that the fault comes while it runs.
  Request request;
  std::function<bool()> under_way = [&] { return relay.relayed_down() >= kMiB; };
  std::string lost;  // what the error says of the loss
  switch (c.kind) {
    case Kind::kList: {
      fs::create_directory(dir / "many");
      for (int i = 0; i < 20000; ++i) {
        std::ofstream(dir / ("many/a-rather-long-name-for-a-listing-" + std::to_string(i)));
      }
      request = Request{req::FileLs{"web1", dir / "many"}};
      lost = "ls " + dir / "many" + ": the connection to web1 was lost (";
      break;
    }
    case Kind::kRead: {
      const std::string line(3000, 'r');
      std::string text;
      for (int i = 0; i < 2000; ++i) text += line + "\n";
      dir.put("big.txt", text);
      req::FileRead r;
      r.host = "web1";
      r.path = dir / "big.txt";
      request = Request{r};
      lost = "read " + dir / "big.txt" + ": the connection to web1 was lost (";
      break;
    }
    case Kind::kWrite: {
      dir.put("target", "original\n");
      req::FileWrite w;
      w.host = "web1";
      w.path = dir / "target";
      w.content_b64 = base64_encode(std::string(24 * kMiB, 'w'));
      request = Request{w};
      under_way = [&] {
        for (const auto& n : names_with(dir.str(), ".vorn-tmp-")) {
          std::error_code ec;
          if (fs::file_size(dir / n, ec) >= 2 * kMiB && !ec) return true;
        }
        return false;
      };
      lost = "write " + dir / "target" + ": the connection to web1 was lost (";
      break;
    }
  }
  dir.give(dir.str());

  std::future<Answer> running = env.spawn(request);
  // The request's bytes go through a step at a time, so the fault comes while it runs.
  const Relay::Way way = c.kind == Kind::kWrite ? Relay::Way::kUp : Relay::Way::kDown;
  ASSERT_TRUE(relay.advance_until(way, 256 * 1024, under_way)) << "the request never got going";
  relay.pause();
  if (c.fault == Fault::kKill) {
    EXPECT_GT(sshd->kill_sessions(), 0);
    relay.resume();
  }
  // A guard against a hang only: the keepalive gives a stalled connection up in seconds.
  ASSERT_EQ(running.wait_for(180s), std::future_status::ready) << "the request never ended";
  const Answer failed = running.get();
  ASSERT_FALSE(failed.ok()) << "the request was over before the fault came";
  EXPECT_NE(failed.error().message.find(lost), std::string::npos) << failed.error().message;
  EXPECT_EQ(failed.error().code, ErrorCode::kConnect);
  EXPECT_EQ(env.engine().in_flight(), 0u);
  if (c.kind == Kind::kWrite) {
    EXPECT_EQ(read_file(dir / "target"), "original\n");
  }

  if (c.fault == Fault::kStall) {
    relay.cut();
    relay.resume();
  }
  const Answer next = env.call(Request{req::FileStat{"web1", dir.str()}});
  EXPECT_TRUE(next.ok()) << next.error().message;
}

INSTANTIATE_TEST_SUITE_P(KillAndStall, FileDrop,
                         ::testing::Values(FileDropCase{"ListKilled", Kind::kList, Fault::kKill},
                                           FileDropCase{"ListStalled", Kind::kList, Fault::kStall},
                                           FileDropCase{"ReadKilled", Kind::kRead, Fault::kKill},
                                           FileDropCase{"ReadStalled", Kind::kRead, Fault::kStall},
                                           FileDropCase{"WriteKilled", Kind::kWrite, Fault::kKill},
                                           FileDropCase{"WriteStalled", Kind::kWrite,
                                                        Fault::kStall}),
                         [](const ::testing::TestParamInfo<FileDropCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vorn::test
