#pragma once
// A throwaway Secret Service for tests: gnome-keyring-daemon, unlocked with a
// password fed on stdin, on a private session bus of dbus-run-session, with
// HOME and the XDG folders in a temporary folder. The test process talks to
// it by setting DBUS_SESSION_BUS_ADDRESS.

#include <sys/types.h>

#include <string>

#include "support/temp_dir.hpp"

namespace vorn::test {

class KeyringDaemon {
 public:
  KeyringDaemon() = default;
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  /// Starts it and points this process's session bus at it; false (with the
  /// reason) when it cannot start.
  bool start(std::string& why);
  void stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it ends the session
};

}  // namespace vorn::test

namespace vorn::test {

/// A private session bus on which the Secret Service's name is owned by a
/// connection that never answers: every call to it hangs until the caller
/// gives up.
class SilentSecretService {
 public:
  SilentSecretService() = default;
  ~SilentSecretService();
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  bool start(std::string& why);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  void* connection_ = nullptr;  // GDBusConnection
};

}  // namespace vorn::test
