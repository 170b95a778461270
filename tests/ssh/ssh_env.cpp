#include "ssh/ssh_env.hpp"

#include <filesystem>

#include "harness/fake_peer.hpp"
#include "store/host_store.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

SshEnv::SshEnv() {
  DataHome home{dir_.str()};
  for (const char* sub : {"run", "sessions", "outputs", "jobs", "keys", "logs"}) {
    std::filesystem::create_directories(dir_ / sub);
  }
  Config config;
  config.use_system_known_hosts = false;
  config.connect_timeout_secs = 5;
  auto secrets = SecretStore::open(home, std::string("file"), MasterPassphrase{});
  if (!secrets.ok()) throw std::runtime_error("secret store: " + secrets.error().message);
  KnownHosts kh(home.known_hosts_path(), {}, false);
  context_ = std::make_shared<LocalContext>(
      LocalContext{home, config, std::move(secrets).value(), std::move(kh), kProbeAddress});
}

std::string SshEnv::known_hosts_text() const { return read_file(dir_ / "known_hosts"); }

Host SshEnv::host_for(const TestSshd& sshd, const std::string& alias) {
  Host h;
  h.alias = alias;
  h.host = sshd.address();
  h.port = sshd.port();
  h.user = TestSshd::login_user();
  h.key = TestSshd::client_key().string();
  return h;
}

void SshEnv::save_hosts(const std::vector<Host>& hosts) {
  auto r = HostStore::write(context_->home.hosts_path(), hosts);
  if (!r.ok()) throw std::runtime_error("hosts.toml: " + r.error().message);
}

}  // namespace vorn::test
