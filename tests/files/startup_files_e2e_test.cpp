// Hosts whose start-up files get in the way of vorn's scripts, end to end through the
// engine: a ~/.bashrc that joins standard error to standard output, one that prints
// 100 KiB on each stream, one that reads standard input, and one that leaves `tr` off
// the PATH. Every file, job, copy and logs request answers as on a plain ~/.bashrc,
// errors included. Each kind is a login user of its own, made by scripts/setup.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/hex.hpp"
#include "core/json/writer.hpp"
#include "env/engine_env.hpp"
#include "env/files_env.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

std::string sha256_hex(std::string_view bytes) {
  const Sha256 d = sha256(bytes);
  return hex_lower(d.data(), d.size());
}

ErrorCode code_of(const Answer& a) { return a.ok() ? ErrorCode::kInternal : a.error().code; }

TEST(StartUpFiles, FileJobCopyAndLogsRequestsAnswerAsOnAPlainBashrc) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  const char* users[] = {"vorntest", "vornrcjoin", "vornrcloud", "vornrcread", "vornrcnotr"};
  std::vector<Host> hosts;
  for (const char* user : users) hosts.push_back(host_of(user, *sshd, user));
  env.save_hosts(hosts);
  TempDir local;
  const std::string content = "alpha\nbeta\ngamma\n";
  write_file(local / "up", content);

  std::string plain_pretty;
  for (const char* user : users) {
    SCOPED_TRACE(user);
    UserDir dir(user);

    req::FileWrite w;
    w.host = user;
    w.path = dir / "f";
    w.content_b64 = base64_encode(content);
    const Answer written = env.call(Request{w});
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(read_file(dir / "f"), content);

    req::FileRead r;
    r.host = user;
    r.path = dir / "f";
    const Answer read = env.call(Request{r});
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(text(*read, "content"), "     1\talpha\n     2\tbeta\n     3\tgamma\n");
    EXPECT_EQ(text(*read, "sha256"), sha256_hex(content));

    req::FileEdit e;
    e.host = user;
    e.path = dir / "f";
    e.old = "beta";
    e.new_ = "BETA";
    const Answer edited = env.call(Request{e});
    ASSERT_TRUE(edited.ok()) << edited.error().message;
    EXPECT_EQ(read_file(dir / "f"), "alpha\nBETA\ngamma\n");

    // The host's error text still reaches the classification, whichever stream.
    r.path = dir / "missing";
    const Answer missing = env.call(Request{r});
    EXPECT_EQ(code_of(missing), ErrorCode::kNotFound) << missing.error().message;
    r.path = dir.str();
    const Answer folder = env.call(Request{r});
    EXPECT_EQ(folder.ok() ? "" : folder.error().message, "read " + dir.str() + ": is a directory");

    req::Logs l;
    l.host = user;
    l.file = dir / "f";
    l.tail = 2;
    const Answer logs = env.call(Request{l});
    ASSERT_TRUE(logs.ok()) << logs.error().message;
    EXPECT_EQ(logs->find("stdout")->find("text")->as_string(), "BETA\ngamma\n");

    const Answer tested = env.call(Request{req::HostTest{user}});
    ASSERT_TRUE(tested.ok()) << tested.error().message;
    EXPECT_EQ(*tested->find("facts")->find("os"), json::Value("linux"));
    // The first host is the plain one: the others tell the same.
    const std::string pretty = text(*tested->find("facts"), "os_pretty");
    if (plain_pretty.empty()) plain_pretty = pretty;
    EXPECT_EQ(pretty, plain_pretty);

    JobStartParams p;
    p.host = user;
    p.command = "echo out; echo err >&2";
    const Answer started = env.call(Request{p});
    ASSERT_TRUE(started.ok()) << started.error().message;
    req::JobWait wait;
    wait.id = text(*started, "id");
    wait.timeout_ms = 60000;
    const Answer waited = env.call(Request{wait});
    ASSERT_TRUE(waited.ok()) << waited.error().message;
    EXPECT_EQ(text(*waited, "state"), "exited");
    req::JobLogs jl;
    jl.id = wait.id;
    jl.max_bytes = 1000;
    const Answer job_logs = env.call(Request{jl});
    ASSERT_TRUE(job_logs.ok()) << job_logs.error().message;
    EXPECT_EQ(text(*job_logs, "output"), "out\nerr\n") << json::to_compact(*job_logs);

    // A verified upload, and copies by checksum that find the copy unchanged.
    req::Copy up;
    up.srcs = {Endpoint{std::nullopt, (local / "up").string()}};
    up.dst = Endpoint{user, dir / "up"};
    up.opts.verify = true;
    const Answer verified = env.call(Request{up});
    ASSERT_TRUE(verified.ok()) << verified.error().message;
    EXPECT_EQ(text(*verified, "verified"), "true");
    up.opts = CopyOptions{.checksum = true};
    const Answer again = env.call(Request{up});
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(text(*again, "unchanged"), "1") << json::to_compact(*again);
    req::Copy down;
    down.srcs = {Endpoint{user, dir / "up"}};
    down.dst = Endpoint{std::nullopt, (local / "down").string()};
    down.opts = CopyOptions{.checksum = true};
    fs::remove(local / "down");
    ASSERT_TRUE(env.call(Request{down}).ok());
    const Answer unchanged = env.call(Request{down});
    ASSERT_TRUE(unchanged.ok()) << unchanged.error().message;
    EXPECT_EQ(text(*unchanged, "unchanged"), "1") << json::to_compact(*unchanged);
  }
}

}  // namespace
}  // namespace vorn::test
