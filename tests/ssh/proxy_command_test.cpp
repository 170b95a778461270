#include "engine/ssh/proxy_command.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/ssh/connect.hpp"
#include "env/ssh_env.hpp"
#include "harness/process_run.hpp"
#include "support/eventually.hpp"
#include "support/process_list.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

TEST(ProxyCommand, SplitsIntoWordsWithoutAShell) {
  struct Case {
    const char* text;
    Words words;
  } cases[] = {
      {"ssh -W %h:%p jump", {"ssh", "-W", "%h:%p", "jump"}},
      {"\"/opt/my proxy/bin\" %h %p", {"/opt/my proxy/bin", "%h", "%p"}},
      {"a \"\" b", {"a", "", "b"}},
      {"ab\"\"cd", {"abcd"}},
      {"a \"b c", {"a", "b c"}},
      {"a\tb\xc2\xa0"
       "c",
       {"a", "b", "c"}},
      {"\"a\tb\xc2\xa0"
       "c\"",
       {"a\tb\xc2\xa0"
        "c"}},
      {"nc 'a b'", {"nc", "'a", "b'"}},
      {"a\\ b", {"a\\", "b"}},
      {"  spaced   out  ", {"spaced", "out"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_proxy_command(c.text), c.words) << c.text;
}

TEST(ProxyCommand, OutputKeepsTheLastBytesOnACharacterBoundary) {
  ProxyOutput o;
  std::string ascii;
  for (int i = 0; i < 500; ++i) ascii += "0123456789";
  o.append(ascii);
  EXPECT_EQ(o.last_output(), ascii.substr(ascii.size() - 2048));
  ProxyOutput m;
  std::string text = "a";
  for (int i = 0; i < 2500; ++i) text += "\xc3\xa9";  // é
  text += "b";
  m.append(text);  // 5002 bytes: the cut falls inside an é, so 2047 bytes remain
  std::string kept = m.last_output();
  EXPECT_EQ(kept.size(), 2047u);
  EXPECT_EQ(kept.substr(0, 2), "\xc3\xa9");
  ProxyOutput bad;
  bad.append("  x\xff\r\n");
  EXPECT_EQ(bad.last_output(), "x\xef\xbf\xbd");
}

// Starts a ProxyCommand and returns what it printed once it exited.
std::string printed_by(SshEnv& env, const std::string& command, const Host& host) {
  return env.run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto p = spawn_proxy_command(command, host, ex);
    if (!p.ok()) co_return "error: " + p.error().message;
    co_await p->output->wait_finished(5s);
    co_return p->output->last_output();
  }());
}

TEST(ProxyCommand, TokensAreExpandedInsideWordsAndOutputIsPerAttempt) {
  SshEnv env;
  Host h;
  h.alias = "web";
  h.host = "db.internal";
  h.port = 2222;
  h.user = "evil -oProxyCommand=touch x";
  write_file(env.dir() / "args.sh", "printf '%s|' \"$@\" >&2\n");
  EXPECT_EQ(printed_by(env, "sh " + (env.dir() / "args.sh").string() + " %r %h:%p %n %%", h),
            "evil -oProxyCommand=touch x|db.internal:2222|web|%|");
  // Two commands at once each keep their own output.
  auto both = env.run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto a = spawn_proxy_command("sh -c \"echo first >&2; sleep 0.2\"", h, ex);
    auto b = spawn_proxy_command("sh -c \"echo second >&2\"", h, ex);
    co_await a->output->wait_finished(5s);
    co_await b->output->wait_finished(5s);
    co_return a->output->last_output() + "/" + b->output->last_output();
  }());
  EXPECT_EQ(both, "first/second");
}

TEST(ProxyCommand, StartFailures) {
  SshEnv env;
  Host h;
  h.host = "db1";
  h.port = 22;
  struct Case {
    const char* command;
    Error error;
  } cases[] = {
      {"", Error(ErrorCode::kUsage, "empty ProxyCommand")},
      {" \t", Error(ErrorCode::kUsage, "empty ProxyCommand")},
      {"vorn-no-such-program %h", Error(ErrorCode::kConnect,
                                        "cannot start ProxyCommand `vorn-no-such-program db1`: "
                                        "program not found",
                                        "fix the ProxyCommand (program on PATH?)")},
  };
  for (const auto& c : cases) {
    auto r = env.run([&]() -> asio::awaitable<Result<int>> {
      auto ex = co_await asio::this_coro::executor;
      auto p = spawn_proxy_command(c.command, h, ex);
      if (!p.ok()) co_return p.error();
      co_return 0;
    }());
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error(), c.error) << c.command;
  }
}

TEST(ProxyCommand, ConnectsThroughNetcatAndSshW) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  std::string ssh_w =
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o "
      "UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
      TestSshd::client_key().string() + " -p %p " + TestSshd::login_user() + "@%h -W %h:%p";
  for (const std::string& command : {std::string("nc %h %p"), ssh_w}) {
    Host h = SshEnv::host_for(*sshd);
    h.proxy_command = command;
    auto out = env.run([&]() -> asio::awaitable<std::string> {
      auto conn = co_await connect_host(env.context(), h, nullptr);
      if (!conn.ok()) co_return "connect: " + conn.error().message;
      auto ch = co_await (*conn)->open_channel();
      if (!ch.ok()) co_return "channel: " + ch.error().message;
      (void)co_await ch->request_exec("echo via proxy");
      char buf[64];
      auto n = co_await ch->read(std::span<char>(buf, sizeof buf));
      co_return n.ok() ? std::string(buf, *n) : n.error().message;
    }());
    EXPECT_EQ(out, "via proxy\n") << command;
  }
}

TEST(ProxyCommand, FailuresNameTheCommandAndItsOutputAndEndTheChild) {
  SshEnv env;
  Host h;
  h.alias = "web";
  h.host = "db1";
  h.port = 22;
  h.user = "u";
  // The reason is printed as the command exits, or only after it has closed
  // the connection's end: either way the hint shows it. A command that sends
  // a banner and closes its ends usually makes the client's key exchange
  // write fail (a broken pipe, not an end of input): that too is the other
  // side going away. These commands end on their own, so the limit is only
  // there to be far away on a busy machine.
  env.context().config.connect_timeout_secs = 60;
  for (std::string command : {"sh -c \"echo no route to host >&2; exit 1\"",
                              "sh -c \"exec <&- >&-; sleep 0.05; echo no route to host >&2\"",
                              "sh -c \"printf 'SSH-2.0-OpenSSH_9.2\\r\\n'; exec <&- >&-; sleep "
                              "0.05; echo no route to host >&2\""}) {
    h.proxy_command = command;
    auto r = env.run(connect_host(env.context(), h, nullptr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              Error(ErrorCode::kConnect,
                    "connect to u@db1:22: ssh: the server closed the connection during "
                    "the SSH handshake",
                    "check the ProxyCommand `" + command + "`; it printed: no route to host"))
        << command << "\n"
        << r.error().message;
  }

  // The limit leaves a busy machine time to start sh and print before it. The sleep
  // lasts a day, so that only a kill ends it within the wait below, and its length is
  // this process's own: a test run beside this one has its own sleep.
  env.context().config.connect_timeout_secs = 3;
  const std::string length = fmt::format("86400.{:07}", ::getpid());
  h.proxy_command = "sh -c \"echo waiting >&2; exec sleep " + length + "\"";
  auto r = env.run(connect_host(env.context(), h, nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kTimeout,
                             "no SSH handshake through the ProxyCommand to u@db1:22 within 3s",
                             "check the ProxyCommand; it printed: waiting"));
  // The abandoned attempt's child does not outlive it.
  EXPECT_TRUE(eventually([&] { return processes_with(command_words({"sleep", length})) == 0; }));
  (void)run_program({"pkill", "-f", "^sleep " + length + "$"});
}

// An ended connection ends its ProxyCommand at once, while a request still holds the
// connection: the command lived on (here past its netcat, as a command that does not
// end with its stream would) until the last holder let go.
TEST(ProxyCommand, ADroppedConnectionEndsItsCommandWhileStillHeld) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  Host h = SshEnv::host_for(*sshd);
  h.proxy_command = "sh -c \"nc %h %p; exec sleep 314.159\"";
  auto conn = env.run(connect_host(env.context(), h, nullptr));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  const std::string nc = command_words({"nc", h.host, std::to_string(h.port)});
  EXPECT_EQ(processes_with(nc), 1);
  env.run([&]() -> asio::awaitable<int> {
    co_await (*conn)->disconnect();
    co_return 0;
  }());
  EXPECT_TRUE((*conn)->is_closed());
  EXPECT_TRUE(eventually([&] {
    return processes_with(nc) == 0 && processes_with(command_words({"sleep", "314.159"})) == 0;
  }));
}

}  // namespace
}  // namespace vorn::test
