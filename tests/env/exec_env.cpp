/*
 * Builds the local context that direct connection tests share and opens connections from it. Each
 * connection describes its host on the spot, so nothing has to be saved in an inventory first.
 */
#include "env/exec_env.hpp"

#include "engine/ssh/connect.hpp"
#include "env/test_context.hpp"
#include "support/test_users.hpp"

namespace vorn::test {

std::string sudo_password() { return test_user_password("sudo-password"); }

SshdOptions bash_as_sh_options() {
  SshdOptions o;
  o.extra_config.push_back("SetEnv PATH=/opt/vorn-test/bash-sh:/usr/local/bin:/usr/bin:/bin");
  return o;
}

ExecEnv::ExecEnv()
    : context_(std::make_shared<LocalContext>(
          make_test_context(make_test_home(dir_), test_config(), "127.0.0.1"))) {}

asio::awaitable<Result<PooledConn>> ExecEnv::connect(std::string address, std::uint16_t port,
                                                     std::string user,
                                                     std::optional<std::string> key) {
  Host h;
  // The alias is made before `user` is moved from below; for "vorntest" it is "vorntest-host".
  h.alias = user + "-host";
  h.host = std::move(address);
  h.port = port;
  h.user = std::move(user);
  h.key = key ? std::move(*key) : TestSshd::client_key().string();
  co_return co_await connect_host(*context_, h, nullptr);
}

}  // namespace vorn::test
