#include "harness/test_sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "harness/net_util.hpp"
#include "harness/process_run.hpp"
#include "os/file.hpp"
#include "os/user.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

struct KeyCache {
  TempDir dir;
  std::mutex mutex;
  bool made = false;
  std::string error;
};

KeyCache& key_cache() {
  static KeyCache c;
  return c;
}

bool keygen(const fs::path& path, const std::string& type, std::string* why) {
  std::vector<std::string> argv{"ssh-keygen", "-q", "-N", "", "-f", path.string()};
  if (type == "ed25519") {
    argv.insert(argv.end(), {"-t", "ed25519"});
  } else if (type == "ecdsa") {
    argv.insert(argv.end(), {"-t", "ecdsa", "-b", "256"});
  } else if (type == "ecdsa384") {
    argv.insert(argv.end(), {"-t", "ecdsa", "-b", "384"});
  } else if (type == "rsa") {
    argv.insert(argv.end(), {"-t", "rsa", "-b", "2048"});
  } else {
    *why = "unknown key type " + type;
    return false;
  }
  auto r = run_program(argv);
  if (r.exit_code != 0) {
    *why = "ssh-keygen failed: " + r.err;
    return false;
  }
  return true;
}

// Client keys are made once per process; RSA host keys too (they are slow to make).
bool ensure_cache(std::string* why) {
  auto& c = key_cache();
  std::lock_guard lock(c.mutex);
  if (!c.made && c.error.empty()) {
    std::string err;
    if (!keygen(c.dir / "client_ed25519", "ed25519", &err) ||
        !keygen(c.dir / "other_ed25519", "ed25519", &err) ||
        !keygen(c.dir / "host_rsa", "rsa", &err)) {
      c.error = err;
    } else {
      c.made = true;
    }
  }
  if (!c.made) *why = c.error;
  return c.made;
}

// OpenSSH 9.8 and later shut out a source address for a while after a few
// failed logins from it ("PerSourcePenalties"). Every test connects from
// loopback and many fail logins on purpose, so a later test's good login would
// be dropped ("Socket error: disconnected") depending on how fast the listener
// saw the failed ones end. Older servers refuse the keyword, hence the probe.
bool knows_source_penalties(const std::string& binary) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  std::lock_guard lock(mutex);
  auto it = known.find(binary);
  if (it != known.end()) return it->second;
  // "OpenSSH_10.0p2, OpenSSL ..." on stderr.
  const auto r = run_program({binary, "-V"});
  const std::string text = r.err + r.out;
  int major = 0;
  int minor = 0;
  const auto at = text.find("OpenSSH_");
  const bool parsed = at != std::string::npos &&
                      std::sscanf(text.c_str() + at, "OpenSSH_%d.%d", &major, &minor) == 2;
  const bool knows = parsed && (major > 9 || (major == 9 && minor >= 8));
  known.emplace(binary, knows);
  return knows;
}

// The end of a server's log, shown when a test that used the server failed.
constexpr std::size_t kLogTailOnFailure = 8 * 1024;

std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Whether the process `pid` holds the listening socket of the port: the listeners in the
// kernel's TCP tables, matched with the process's descriptors. True when its descriptors
// cannot be read (not root, a server that made itself undumpable): the connect has to do.
bool listens_on(pid_t pid, std::uint16_t port) {
  return links_held(std::to_string(pid), tcp_socket_links(port, PortSide::kListening)) != 0;
}

}  // namespace

const char* sshd_name(SshdBinary binary) {
  switch (binary) {
    case SshdBinary::kDebian:
      return "OpenSSH 9.2";
    case SshdBinary::kDropbear:
      return "dropbear";
    default:
      return "OpenSSH 10";
  }
}

// Made by scripts/setup, readable by root only; its public half is the dropbear
// user's ~/.ssh/authorized_keys.
constexpr const char* kDropbearClientKey = "/etc/vorn-test/dropbear-client-key";

std::string TestSshd::user() const {
  return options_.binary == SshdBinary::kDropbear ? kDropbearUser : login_user();
}

fs::path TestSshd::key() const {
  return options_.binary == SshdBinary::kDropbear ? fs::path(kDropbearClientKey) : client_key();
}

std::string TestSshd::login_user() {
  if (::geteuid() == 0) return "vorntest";
  return os::current_user_name().value_or("");
}

fs::path TestSshd::client_key() {
  std::string why;
  ensure_cache(&why);
  return key_cache().dir / "client_ed25519";
}

fs::path TestSshd::unauthorized_key() {
  std::string why;
  ensure_cache(&why);
  return key_cache().dir / "other_ed25519";
}

std::unique_ptr<TestSshd> TestSshd::start(const SshdOptions& options, std::string* why) {
  if (!ensure_cache(why)) return nullptr;
  std::unique_ptr<TestSshd> s(new TestSshd(options));
  // A free port can be taken by someone else before sshd binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (s->launch(why)) return s;
  }
  return nullptr;
}

bool TestSshd::launch(std::string* why) {
  if (options_.binary == SshdBinary::kDropbear) return launch_dropbear(why);
  const fs::path& d = dir_.path();
  // sshd reads authorized_keys as the login user: the folder must be traversable.
  fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  std::string config;
  for (const auto& type : options_.host_key_types) {
    fs::path key = d / ("host_" + type);
    if (!fs::exists(key)) {
      if (type == "rsa") {
        fs::copy_file(key_cache().dir / "host_rsa", key);
        fs::copy_file(key_cache().dir / "host_rsa.pub", d / "host_rsa.pub");
      } else if (!keygen(key, type, why)) {
        return false;
      }
    }
    config += "HostKey " + key.string() + "\n";
  }
  {
    std::ofstream ak(d / "authorized_keys");
    ak << first_line(key_cache().dir / "client_ed25519.pub") << "\n";
  }
  fs::permissions(d / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
  port_ = free_tcp_port(options_.address);
  if (port_ == 0) {
    *why = "no free port on " + options_.address;
    return false;
  }
  config += "Port " + std::to_string(port_) + "\n";
  config += "ListenAddress " + options_.address + "\n";
  config += "AuthorizedKeysFile " +
            (options_.authorized_keys_file ? (d / "authorized_keys").string() : "none") + "\n";
  config +=
      "PidFile none\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "StrictModes no\n"
      "AllowTcpForwarding yes\n"
      "PermitRootLogin prohibit-password\n"
      "MaxStartups 200\n";
  if (options_.sftp_subsystem) config += "Subsystem sftp internal-sftp\n";
  config += options_.use_pam ? "UsePAM yes\n" : "UsePAM no\n";
  config += "MaxSessions " + std::to_string(options_.max_sessions) + "\n";
  config += "LogLevel " + options_.log_level + "\n";
  std::string binary = options_.binary == SshdBinary::kDebian
                           ? "/usr/sbin/sshd"
                           : "/opt/vorn-deps/openssh-10/bin/sshd";
  if (::access(binary.c_str(), X_OK) != 0) {
    *why = binary + " is missing (run scripts/setup)";
    return false;
  }
  if (knows_source_penalties(binary)) config += "PerSourcePenalties no\n";
  for (const auto& line : options_.extra_config) config += line + "\n";
  {
    std::ofstream cf(d / "sshd_config");
    cf << config;
  }
  fs::remove(d / "sshd.log");
  std::error_code ec;
  os::SpawnOptions so{with_parent_death_signal({binary, "-D", "-f", (d / "sshd_config").string(),
                                                "-E", (d / "sshd.log").string()}),
                      os::ChildStdio::null(), os::ChildStdio::null(), os::ChildStdio::null(),
                      false};
  child_ = os::ChildProcess::spawn(so, ec);
  if (ec) {
    *why = binary + ": " + ec.message();
    return false;
  }
  return wait_listening("sshd", why);
}

// dropbear takes keys in its own format (converted from ssh-keygen's, so the
// .pub files read as for sshd) and logs to stderr, which goes to the log file.
bool TestSshd::launch_dropbear(std::string* why) {
  const fs::path& d = dir_.path();
  if (::access(kDropbearClientKey, R_OK) != 0 || ::getpwnam(kDropbearUser) == nullptr) {
    *why = std::string("the dropbear test user is not set up (run scripts/setup as root)");
    return false;
  }
  std::vector<std::string> argv{"/usr/sbin/dropbear", "-F", "-E", "-m", "-w"};
  for (const auto& type : options_.host_key_types) {
    const fs::path key = d / ("host_" + type);
    const fs::path converted = d / ("host_" + type + ".dropbear");
    if (!fs::exists(converted)) {
      if (!fs::exists(key) && !keygen(key, type, why)) return false;
      auto r =
          run_program({"dropbearconvert", "openssh", "dropbear", key.string(), converted.string()});
      if (r.exit_code != 0) {
        *why = "dropbearconvert: " + r.err;
        return false;
      }
    }
    argv.insert(argv.end(), {"-r", converted.string()});
  }
  port_ = free_tcp_port(options_.address);
  if (port_ == 0) {
    *why = "no free port on " + options_.address;
    return false;
  }
  argv.insert(argv.end(),
              {"-p", options_.address + ":" + std::to_string(port_), "-P",
               (d / "dropbear.pid").string(), "-K", std::to_string(options_.keepalive_secs)});
  std::error_code ec;
  fs::remove(d / "sshd.log", ec);
  os::File log = os::File::open_append((d / "sshd.log").string(), ec);
  if (ec) {
    *why = "dropbear log: " + ec.message();
    return false;
  }
  os::SpawnOptions so{with_parent_death_signal(argv), os::ChildStdio::null(),
                      os::ChildStdio::null(), os::ChildStdio::from_fd(log.fd()), false};
  child_ = os::ChildProcess::spawn(so, ec);
  if (ec) {
    *why = "dropbear: " + ec.message();
    return false;
  }
  return wait_listening("dropbear", why);
}

bool TestSshd::wait_listening(const std::string& name, std::string* why) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_.try_wait()) {
      *why = name + " exited: " + log();
      return false;
    }
    // The port was free when it was picked; a server another test started meanwhile may
    // hold it, and answer in this one's stead until this one, which could not bind it,
    // has exited (and start tries another port).
    if (tcp_accepts(options_.address, port_) && listens_on(child_.pid(), port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  *why = name + " did not listen within 10 s: " + log();
  child_ = os::ChildProcess();
  return false;
}

TestSshd::~TestSshd() {
  stop();
  // The folder and its log go with the server: keep what it said for a failed test.
  if (::testing::Test::HasFailure()) {
    std::string text = log();
    if (text.size() > kLogTailOnFailure) {
      text = "..." + text.substr(text.size() - kLogTailOnFailure);
    }
    std::cerr << "--- " << sshd_name(options_.binary) << " on " << options_.address << ":" << port_
              << " logged:\n"
              << text << (text.empty() || text.back() == '\n' ? "" : "\n") << "---\n";
  }
}

void TestSshd::stop() {
  if (!child_.valid() || child_.reaped()) return;
  child_.signal_group(SIGTERM);
  // Under load dropbear has taken a SIGTERM (handled, none pending) and gone on waiting
  // in its poll for connections: after a grace period the server is killed, instead of
  // the test hanging until ctest's timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!child_.try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child_.signal_group(SIGKILL);
      child_.wait();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int TestSshd::kill_sessions() { return signal_sessions(SIGKILL); }

int TestSshd::signal_sessions(int signal) {
  // The parent of every process, from /proc/PID/stat: the field after the name, which
  // stands in parentheses and may itself hold ") ".
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    children.emplace(ppid, static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> below;
  std::vector<pid_t> todo{pid()};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      below.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  int signalled = 0;
  for (pid_t p : below) signalled += ::kill(p, signal) == 0 ? 1 : 0;
  return signalled;
}

std::string TestSshd::host_public_key(const std::string& type) const {
  std::string line = first_line(dir_.path() / ("host_" + type + ".pub"));
  // Drop the comment: "type base64".
  auto sp = line.find(' ');
  auto sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
  return sp2 == std::string::npos ? line : line.substr(0, sp2);
}

std::string TestSshd::known_hosts_name() const {
  if (port_ == 22) return options_.address;
  return "[" + options_.address + "]:" + std::to_string(port_);
}

std::string TestSshd::known_hosts_line(const std::string& type) const {
  return known_hosts_name() + " " + host_public_key(type);
}

std::string TestSshd::log() const {
  std::ifstream in(dir_.path() / "sshd.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vorn::test
