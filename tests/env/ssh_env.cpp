/*
 * Sets up the data home and context for SSH tests and hands out new lines of an event log that the
 * whole process shares. The log's read offset is shared too, so one environment's call consumes
 * events that another one wrote.
 */
#include "env/ssh_env.hpp"

#include <filesystem>

#include "core/event_log.hpp"
#include "env/test_context.hpp"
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
    // A last line without its newline may still be in the middle of being written. The offset
    // stays at its start, so a later call returns it whole.
    if (lf == std::string::npos) break;
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  h.read = pos;
  return lines;
}

SshEnv::SshEnv() {
  event_home();
  context_ = std::make_shared<LocalContext>(
      make_test_context(make_test_home(dir_), test_config(), kProbeAddress));
}

std::string SshEnv::known_hosts_text() const { return read_file(dir_ / "known_hosts"); }

Host SshEnv::host_for(const TestSshd& sshd, const std::string& alias) {
  return test_host(sshd, alias);
}

void SshEnv::save_hosts(const std::vector<Host>& hosts) {
  auto r = HostStore::write(context_->home.hosts_path(), hosts);
  if (!r.ok()) throw std::runtime_error("hosts.toml: " + r.error().message);
}

}  // namespace vorn::test
