#include "keyring_daemon.hpp"

#include <gio/gio.h>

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

constexpr const char* kBusOnlyScript = R"SH(
D="$1"
printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > "$D/address.tmp"
mv "$D/address.tmp" "$D/address"
read -r _ || true
)SH";

// Starts `dbus-run-session -- sh -c script dir` with our pipe as its stdin and
// waits for the script to write the bus address.
bool spawn_session(const char* script, const std::string& dir, pid_t& pid, int& stdin_fd,
                   std::string& address, std::string& why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  const char* argv[] = {"dbus-run-session", "--", "sh", "-c", script, "sh", dir.c_str(), nullptr};
  const int rc = posix_spawnp(&pid, "dbus-run-session", &actions, nullptr,
                              const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  stdin_fd = fds[1];
  if (rc != 0) {
    pid = -1;
    why = "cannot run dbus-run-session";
    return false;
  }
  const std::string address_file = dir + "/address";
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(address_file)) {
      address = read_file(address_file);
      return true;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      why = "the session ended: " + read_file(dir + "/daemon.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = "no session bus within 10 s";
  return false;
}

// Ends the session by closing its stdin, then waits for it.
void end_session(pid_t& pid, int& stdin_fd) {
  if (stdin_fd >= 0) {
    close(stdin_fd);
    stdin_fd = -1;
  }
  if (pid <= 0) return;
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Drops every call addressed to us, so no reply is ever sent.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

bool KeyringDaemon::start(std::string& why) {
  std::string address;
  if (!spawn_session(kScript, dir_.str(), pid_, stdin_fd_, address, why)) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

void KeyringDaemon::stop() { end_session(pid_, stdin_fd_); }

KeyringDaemon::~KeyringDaemon() { stop(); }

bool SilentSecretService::start(std::string& why) {
  std::string address;
  if (!spawn_session(kBusOnlyScript, dir_.str(), pid_, stdin_fd_, address, why)) return false;
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (conn == nullptr) {
    why = error->message;
    g_error_free(error);
    return false;
  }
  connection_ = conn;
  g_dbus_connection_add_filter(conn, drop_calls, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (reply == nullptr) {
    why = error->message;
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

SilentSecretService::~SilentSecretService() {
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(static_cast<GDBusConnection*>(connection_), nullptr, nullptr);
    g_object_unref(static_cast<GDBusConnection*>(connection_));
  }
  end_session(pid_, stdin_fd_);
}

}  // namespace vorn::test
