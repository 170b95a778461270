/*
 * Assembles the pieces of a test's local context: the folders, the settings, the secret store and
 * the known hosts. The home has to be made first, since the context takes its paths from it.
 */
#include "env/test_context.hpp"

#include <filesystem>
#include <stdexcept>

namespace vorn::test {

DataHome make_test_home(const TempDir& dir) {
  // Folders that already exist are accepted, so preparing the same home twice does no harm.
  for (const char* sub : {"run", "sessions", "outputs", "jobs", "keys", "logs", "operations"}) {
    std::filesystem::create_directories(dir / sub);
  }
  return DataHome{dir.str()};
}

Config test_config(std::uint64_t connect_timeout_secs) {
  Config config;
  config.use_system_known_hosts = false;
  config.connect_timeout_secs = connect_timeout_secs;
  return config;
}

LocalContext make_test_context(const DataHome& home, Config config, std::string probe_address) {
  auto secrets = SecretStore::open(home, std::string("file"), MasterPassphrase{});
  // There is no context to return without a store, so the failure ends the set-up with its
  // message.
  if (!secrets.ok()) throw std::runtime_error("secret store: " + secrets.error().message);
  KnownHosts kh(home.known_hosts_path(), {}, false);
  return LocalContext{home, std::move(config), std::move(secrets).value(), std::move(kh),
                      std::move(probe_address)};
}

Host test_host(const TestSshd& sshd, std::string alias) {
  Host h;
  h.alias = std::move(alias);
  h.host = sshd.address();
  h.port = sshd.port();
  h.user = sshd.user();
  h.key = sshd.key().string();
  return h;
}

}  // namespace vorn::test
