#include "keyring_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vorn::test {
namespace {

constexpr const char* kScript = R"SH(
set -e
D="$1"
export HOME="$D" XDG_DATA_HOME="$D/data" XDG_RUNTIME_DIR="$D/run" XDG_CONFIG_HOME="$D/config" XDG_CACHE_HOME="$D/cache"
mkdir -p "$D/data" "$D/config" "$D/cache"
mkdir -m 700 -p "$D/run"
printf '%s' throwaway-password | gnome-keyring-daemon --unlock --components=secrets --foreground >"$D/daemon.log" 2>&1 &
i=0
until dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  i=$((i + 1)); [ "$i" -lt 100 ] || exit 3; sleep 0.1
done
printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > "$D/address.tmp"
mv "$D/address.tmp" "$D/address"
read -r _ || true
)SH";

}  // namespace

bool KeyringDaemon::start(std::string& why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  const std::string dir = dir_.str();
  const char* argv[] = {"dbus-run-session", "--", "sh", "-c", kScript, "sh", dir.c_str(), nullptr};
  const int rc = posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr,
                              const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  stdin_fd_ = fds[1];
  if (rc != 0) {
    pid_ = -1;
    why = "cannot run dbus-run-session";
    return false;
  }
  const std::string address_file = dir + "/address";
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(address_file)) {
      const std::string address = read_file(address_file);
      setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = "the keyring session ended: " + read_file(dir + "/daemon.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = "gnome-keyring-daemon did not appear on the bus within 10 s";
  return false;
}

void KeyringDaemon::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

KeyringDaemon::~KeyringDaemon() { stop(); }

}  // namespace vorn::test
