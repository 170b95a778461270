#include "ssh/ssh_env.hpp"

#include <filesystem>

#include "core/event_log.hpp"
#include "harness/fake_peer.hpp"
#include "store/host_store.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

namespace {
struct EventHome {
  TempDir dir;
  std::size_t read = 0;
  EventHome() {
    std::filesystem::create_directories(dir / "logs");
    init_event_log(DataHome{dir.str()}, 1 << 30, 1, true);
  }
};
EventHome& event_home() {
  static EventHome h;
  return h;
}
}  // namespace

std::vector<std::string> SshEnv::new_events() {
  auto& h = event_home();
  std::string text = read_file(h.dir / "logs" / "events.jsonl");
  std::vector<std::string> lines;
  std::size_t pos = h.read;
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    if (lf == std::string::npos) break;
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  h.read = pos;
  return lines;
}

SshEnv::~SshEnv() {
  // Let what the test left behind wind down (closing channels, cancelled
  // pumps) the way the daemon would, then stop whatever still waits.
  work_.reset();
  std::thread watchdog([this] {
    for (int i = 0; i < 500 && !io_.stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
  });
  for (auto& t : threads_) t.join();
  watchdog.join();
}

SshEnv::SshEnv() {
  event_home();
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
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
