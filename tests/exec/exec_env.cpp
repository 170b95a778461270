#include "exec/exec_env.hpp"

#include <filesystem>
#include <fstream>

#include "engine/ssh/connect.hpp"
#include "support/test_users.hpp"

namespace vorn::test {

std::string sudo_password() { return test_user_password("sudo-password"); }

SshdOptions bash_as_sh_options() {
  SshdOptions o;
  o.extra_config.push_back("SetEnv PATH=/opt/vorn-test/bash-sh:/usr/local/bin:/usr/bin:/bin");
  return o;
}

ExecEnv::ExecEnv() {
  DataHome home{dir_.str()};
  for (const char* sub : {"run", "sessions", "outputs", "jobs", "keys", "logs", "operations"}) {
    std::filesystem::create_directories(dir_ / sub);
  }
  Config config;
  config.use_system_known_hosts = false;
  config.connect_timeout_secs = 10;
  auto secrets = SecretStore::open(home, std::string("file"), MasterPassphrase{});
  if (!secrets.ok()) throw std::runtime_error("secret store: " + secrets.error().message);
  KnownHosts kh(home.known_hosts_path(), {}, false);
  context_ = std::make_shared<LocalContext>(
      LocalContext{home, config, std::move(secrets).value(), std::move(kh), "127.0.0.1"});
}

asio::awaitable<Result<PooledConn>> ExecEnv::connect(std::string address, std::uint16_t port,
                                                     std::string user) {
  Host h;
  h.alias = user + "-host";
  h.host = std::move(address);
  h.port = port;
  h.user = std::move(user);
  h.key = TestSshd::client_key().string();
  co_return co_await connect_host(*context_, h, nullptr);
}

}  // namespace vorn::test
