// exec over several hosts: the order of the results, failed hosts among others, the
// bound on hosts in flight, and what is done once per request before any host.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "env/engine_env.hpp"
#include "env/event_tail.hpp"
#include "harness/net_util.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Looks only at the entries directly in `dir`, not in its subdirectories; a directory that can't
// be opened throws rather than counting as zero.
std::size_t count_files(const fs::path& dir, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    n += e.path().filename().string().starts_with(prefix);
  }
  return n;
}

// A saved host whose address refuses connections while `port` lives.
Host dead_host(const std::string& alias, const RefusingPort& port) {
  Host h;
  h.alias = alias;
  h.host = "127.0.0.1";
  h.port = port.port();
  // The connection is refused before any login, so the user name is never put to use.
  h.user = "nobody";
  return h;
}

TEST(ExecFanOut, ResultsFollowTheSelectionWhenTheLastHostEndsFirst) {
  VORN_START_SSHD(s1, SshdOptions{});
  SshdOptions o2;
  o2.address = "127.0.0.2";
  VORN_START_SSHD(s2, o2);
  SshdOptions o3;
  o3.address = "127.0.0.3";
  VORN_START_SSHD(s3, o3);
  EventTail events;
  EngineEnv env;
  env.save_hosts({host_of("web1", *s1), host_of("web2", *s2), host_of("web3", *s3)});
  // The server address tells each host apart: the third ends at once, the others
  // wait until it has.
  const fs::path third = env.shared_dir() / "third-done";
  const std::string command = fmt::format(
      "case \"$SSH_CONNECTION\" in *' 127.0.0.3 '*) touch {0}; echo three;; *) until [ -e {0} ]; "
      "do sleep 0.05; done; echo other;; esac",
      third.string());
  Answer a = env.call(Request{exec_on("web1,web2,web3", command)});
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_EQ(a->as_array().size(), 3u);
  std::vector<std::string> hosts;
  for (const auto& r : a->as_array()) hosts.push_back(r.find("host")->as_string());
  EXPECT_EQ(hosts, (std::vector<std::string>{"web1", "web2", "web3"}));
  EXPECT_EQ(a->as_array()[2].find("stdout")->find("text")->as_string(), "three\n");
  EXPECT_EQ(a->as_array()[0].find("stdout")->find("text")->as_string(), "other\n");
  // Each host's run logs its own `exec` event, while the whole call logs one `request` event.
  EXPECT_EQ(events.named("exec").size(), 3u);
  // Several hosts: the audit record has no exit code.
  const auto requests = events.named("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("exit_code"), nullptr);
}

TEST(ExecFanOut, OneUnreachableHostOfTwoIsAResultAloneItIsTheError) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  const RefusingPort refusing;
  env.save_hosts({host_of("web1", *sshd), dead_host("dead", refusing)});
  Answer two = env.call(Request{exec_on("dead,web1", "echo hi")});
  ASSERT_TRUE(two.ok()) << two.error().message;
  ASSERT_EQ(two->as_array().size(), 2u);
  const json::Value& dead = two->as_array()[0];
  EXPECT_EQ(dead.find("host")->as_string(), "dead");
  EXPECT_EQ(dead.find("execution_state")->as_string(), "not_started");
  // The key is there with a null value, so a host that never ran the command differs from one that
  // gave an exit code.
  EXPECT_TRUE(dead.find("exit_code")->is_null());
  EXPECT_EQ(dead.find("error")->find("code")->as_string(), "CONNECT");
  EXPECT_EQ(dead.find("stdout")->find("text")->as_string(), "");
  EXPECT_EQ(dead.find("duration_ms")->as_u64(), 0u);
  EXPECT_FALSE(dead.find("cancelled")->as_bool());
  const json::Value& web1 = two->as_array()[1];
  EXPECT_EQ(json::to_compact(*web1.find("exit_code")), "0");
  EXPECT_EQ(web1.find("stdout")->find("text")->as_string(), "hi\n");

  // The same host named twice is one host: the single-host rule gives its error.
  Answer alone = env.call(Request{exec_on("dead, dead", "echo hi")});
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().code, ErrorCode::kConnect);
  EXPECT_NE(alone.error().message.find("dead"), std::string::npos) << alone.error().message;
}

// `started` is how many of the ten hosts should be running at once under the other two values.
struct ParallelCase {
  std::optional<std::uint64_t> parallel;
  std::uint64_t exec_concurrency;
  std::size_t started;
};

TEST(ExecFanOut, ParallelBoundsTheHostsInFlight) {
  VORN_START_SSHD(sshd, SshdOptions{});
  // With no parallel given, 8 hosts run at once; 0 is raised to 1; 1000 is cut to the
  // exec_concurrency of 4; 3 is within the limit and holds as it is.
  const ParallelCase cases[] = {{std::nullopt, 32, 8}, {0, 32, 1}, {1000, 4, 4}, {3, 32, 3}};
  for (const ParallelCase& c : cases) {
    // 99999 only labels the case without a parallel value in the trace; the request itself gets
    // none.
    SCOPED_TRACE(fmt::format("parallel {} exec_concurrency {}", c.parallel.value_or(99999),
                             c.exec_concurrency));
    EngineEnv env([&](Config& cfg) {
      cfg.exec_concurrency = c.exec_concurrency;
      // All ten aliases lead to the same server, so the per-host limit must be at least 10, or it
      // could be the bound measured here.
      cfg.exec_per_host = 64;
    });
    std::vector<Host> hosts;
    std::string selector;
    for (int i = 0; i < 10; ++i) {
      hosts.push_back(host_of(fmt::format("h{}", i), *sshd));
      selector += fmt::format("{}h{}", i ? "," : "", i);
    }
    env.save_hosts(hosts);
    const fs::path go = env.shared_dir() / "go";
    const std::string shared = env.shared_dir().string();
    // $$ is the remote shell's pid, which gives each run a file of its own. The loop also ends
    // when the shared directory is gone, so the commands don't outlive a test that stopped early.
    ExecParams p = exec_on(selector, fmt::format("touch {0}/started-$$; until [ -e {1} ] || [ ! -d "
                                                 "{0} ]; do sleep 0.05; done",
                                                 shared, go.string()));
    p.parallel = c.parallel;
    auto running = env.spawn(Request{p});
    // The count could pass through this value on its way higher; the admission check below also
    // sees a host that was admitted but has not touched its file yet.
    ASSERT_TRUE(eventually([&] { return count_files(env.shared_dir(), "started-") == c.started; }));
    // Only the started hosts were ever admitted: the rest wait in the fan-out.
    const std::size_t admission = c.exec_concurrency + 128;
    EXPECT_EQ(env.engine().limiter().admission_free(), admission - c.started);
    // Frees the running commands; hosts started later find the file already there and end at once,
    // so all ten leave a started file.
    write_file(go, "");
    Answer a = running.get();
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->as_array().size(), 10u);
    EXPECT_EQ(count_files(env.shared_dir(), "started-"), 10u);
  }
}

TEST(ExecFanOut, RequestWideInputIsCheckedBeforeAnyHostInThatOrder) {
  EngineEnv env;
  const RefusingPort refusing;
  env.save_hosts({dead_host("dead", refusing)});
  env.set_secret("user/tok", "s3cr3t");
  // Two faults at once, an unknown alias and a stdin that is not base64: the alias is reported, so
  // the selection is resolved first.
  ExecParams p = exec_on("dead,nosuch", "true");
  p.stdin_b64 = "!!";
  Answer a = env.call(Request{p});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(a.error().message, "unknown host alias 'nosuch'");

  // `p` still carries the bad stdin, now beside a missing secret; the stdin error wins, so it is
  // decoded before secrets are looked up.
  p.host = "dead";
  p.env_secrets = {{"A", "missing"}};
  a = env.call(Request{p});
  ASSERT_FALSE(a.ok());
  // 33 is the character code of '!', found at the first position of the input.
  EXPECT_EQ(a.error(), Error::usage("bad stdin: Invalid symbol 33, offset 0."));

  p.stdin_b64 = "";
  a = env.call(Request{p});
  ASSERT_FALSE(a.ok());
  // The only host left refuses connections, so an answer about the secret instead of CONNECT shows
  // that secrets are looked up before connecting.
  EXPECT_EQ(a.error(), Error(ErrorCode::kNotFound, "secret 'missing' is not stored",
                             "ask the user to run `vorn secret set missing` (the value is never "
                             "shown to you)"));
}

}  // namespace
}  // namespace vorn::test
