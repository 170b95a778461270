// An agent that asks its user to confirm each signature (`ssh-add -c`)
// may take its time. The connections waiting for it hold no worker that other
// connections share, and the login's time limit holds while it asks.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "auth/auth_fixture.hpp"
#include "auth/tool.hpp"
#include "engine/exec/exec.hpp"
#include "engine/ssh/connect.hpp"
#include "engine/ssh/local_context.hpp"

namespace vorn {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::TestSshd;

asio::awaitable<void> pause_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

class AgentConfirm : public test::AuthFixture {
 protected:
  // An agent whose one key (the servers' authorized key) needs a confirmation:
  // its askpass touches "asked" and says yes once "released" exists.
  void start_confirming_agent() {
    const auto askpass = dir_ / "askpass";
    // It gives up once the test's folder is gone, so a failed test leaves no loop behind.
    test::write_file(askpass, "#!/bin/sh\ntouch " + test::sh_quote(asked().string()) +
                                  "\nwhile [ ! -e " + test::sh_quote(released().string()) +
                                  " ] && [ -d " + test::sh_quote(dir_.path().string()) +
                                  " ]; do sleep 0.05; done\nexit 0\n");
    ASSERT_EQ(::chmod(askpass.c_str(), 0755), 0);
    test::ScopedEnv program("SSH_ASKPASS", askpass.c_str());
    test::ScopedEnv force("SSH_ASKPASS_REQUIRE", "force");
    agent_.emplace(dir_.path());
    auto added = test::run_in(dir_.path(), "SSH_AUTH_SOCK=" + test::sh_quote(agent_->socket()) +
                                               " ssh-add -q -c " +
                                               test::sh_quote(TestSshd::client_key().string()));
    ASSERT_EQ(added.exit_code, 0) << added.err;
    agent_env_.emplace("SSH_AUTH_SOCK", agent_->socket().c_str());
  }
  std::filesystem::path asked() const { return dir_ / "asked"; }
  std::filesystem::path released() const { return dir_ / "released"; }
  void release() const { test::write_file(released(), ""); }

  // Runs `task` on an io_context of `threads` threads until everything ends.
  void run(const std::function<asio::awaitable<void>()>& task, int threads) {
    asio::io_context io;
    asio::co_spawn(io, task, asio::detached);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
  }

  LocalContext context() {
    config_.use_system_known_hosts = false;
    config_.use_default_keys = false;
    config_.use_agent = true;
    return LocalContext{home_, config_, *secrets_, KnownHosts(home_.known_hosts_path(), {}, false),
                        "127.0.0.1"};
  }

  std::optional<test::TestAgent> agent_;
};

Result<std::string> label_of(const Result<std::shared_ptr<SshConn>>& conn) {
  if (!conn.ok()) return conn.error();
  return (*conn)->auth;
}

// Two logins wait for the confirmation on a runtime of two workers. The
// confirmation only comes once a command has run on another connection, which
// needs a worker: both logins then go through.
TEST_F(AgentConfirm, WaitingLoginsHoldNoWorker) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  start_confirming_agent();
  config_.connect_timeout_secs = 30;  // far beyond the wait
  LocalContext ctx = context();
  Host by_agent = host_for(*sshd);
  Host by_key = host_for(*sshd);
  by_key.key = TestSshd::client_key().string();  // the agent is not asked then

  Result<std::string> logins[2] = {Error(), Error()};
  Result<std::string> side_run = Error();
  run(
      [&]() -> asio::awaitable<void> {
        auto side = co_await connect_host(ctx, by_key, nullptr);
        if (!side.ok()) {
          side_run = side.error();
          release();
          co_return;
        }
        auto login = [&](int i) -> asio::awaitable<void> {
          logins[i] = label_of(co_await connect_host(ctx, by_agent, nullptr));
        };
        auto command = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 1200 && !std::filesystem::exists(asked()); ++i) co_await pause_ms(50);
          side_run =
              co_await run_remote_command_checked(*side, "echo ran", std::chrono::seconds(30));
          release();
        };
        auto first = login(0);
        auto second = login(1);
        auto other = command();
        co_await (std::move(first) && std::move(second) && std::move(other));
      },
      2);
  ASSERT_TRUE(side_run.ok()) << side_run.error().message;
  EXPECT_EQ(*side_run, "ran\n");
  for (const auto& l : logins) {
    ASSERT_TRUE(l.ok()) << l.error().message;
    EXPECT_EQ(*l, "publickey(agent)");
  }
}

// An agent that does not answer within the login's limit: the login ends with
// the limit's error while the agent still asks.
TEST_F(AgentConfirm, LoginLimitHoldsWhileTheAgentAsks) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  start_confirming_agent();
  // The agent never answers, so the limit only has to outlast the key exchange,
  // which a loaded 2-core machine can stretch past a second.
  config_.connect_timeout_secs = 5;
  LocalContext ctx = context();
  Host by_agent = host_for(*sshd);
  Result<std::string> login = Error();
  bool still_asking = false;
  run(
      [&]() -> asio::awaitable<void> {
        login = label_of(co_await connect_host(ctx, by_agent, nullptr));
        still_asking = std::filesystem::exists(asked()) && !std::filesystem::exists(released());
        release();
      },
      2);
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().code, ErrorCode::kTimeout);
  EXPECT_EQ(login.error().message, "authentication to " + TestSshd::login_user() +
                                       "@127.0.0.1:" + std::to_string(sshd->port()) + " timed out");
  EXPECT_TRUE(still_asking);
}

}  // namespace
}  // namespace vorn
