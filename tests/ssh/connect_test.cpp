#include "engine/ssh/connect.hpp"

#include <gtest/gtest.h>

#include "engine/ssh/channel.hpp"
#include "ssh/ssh_env.hpp"

namespace vorn::test {
namespace {

asio::awaitable<std::string> read_all(Channel& ch, ChannelStream stream = ChannelStream::kStdout) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = co_await ch.read(std::span<char>(buf, sizeof buf), stream);
    if (!r.ok() || *r == 0) break;
    out.append(buf, *r);
  }
  co_return out;
}

TEST(ConnectHost, ExecsACommandAndRecordsTheNewKey) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  Host host = SshEnv::host_for(*sshd);
  auto result = env.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await connect_host(env.context(), host, nullptr);
    if (!conn.ok()) co_return "connect: " + conn.error().message;
    auto ch = co_await (*conn)->open_channel();
    if (!ch.ok()) co_return "channel: " + ch.error().message;
    auto ex = co_await ch->request_exec("echo hello; echo oops >&2; exit 3");
    if (!ex.ok()) co_return "exec: " + ex.error().message;
    std::string out = co_await read_all(*ch);
    std::string err = co_await read_all(*ch, ChannelStream::kStderr);
    auto exit = co_await ch->wait_exit();
    std::string code = exit.ok() && exit->exit_status ? std::to_string(*exit->exit_status) : "?";
    co_return out + "|" + err + "|" + code + "|" + (*conn)->auth;
  }());
  EXPECT_EQ(result, "hello\n|oops\n|3|publickey");
  EXPECT_NE(env.known_hosts_text().find(sshd->host_public_key()), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
