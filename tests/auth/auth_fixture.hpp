#pragma once
// A whole authentication against a test server: a data home with a file
// secret store, a user home of the test's own (for ~/.ssh), agents unset
// unless a test sets them, and a session per attempt.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/test_agent.hpp"
#include "core/home.hpp"
#include "core/ipc/config_record.hpp"
#include "core/ipc/host_record.hpp"
#include "harness/test_sshd.hpp"
#include "store/secret_store.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

/// The test user that logs in with a password (made by scripts/setup).
inline constexpr const char* kPasswordUser = "vornpass";
/// Its password (random per machine, see support/test_users.hpp).
std::string password_user_password();

/// A server for the password user: password and keyboard-interactive through
/// PAM for that user, with `methods` as its AuthenticationMethods when given.
SshdOptions password_server(const std::string& methods = "");

class AuthFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  /// A saved host for the server and user.
  Host host_for(const TestSshd& sshd, const std::string& user = TestSshd::login_user()) const;
  /// Runs the whole sequence on a new session to `address:port`.
  Result<std::string> authenticate(const Host& host);
  /// The same through another address (a relay); `connected` runs once the
  /// handshake is done.
  Result<std::string> authenticate(const Host& host, const std::string& address, std::uint16_t port,
                                   const std::function<void()>& connected = {});

  void store_secret(const std::string& name, const std::string& value);
  /// Copies a key (and its .pub) into the user's ~/.ssh under `name`.
  void install_default_key(const std::filesystem::path& key, const std::string& name);
  /// A new key pair in the test folder (the existing one when the name is
  /// taken); returns its path.
  std::filesystem::path make_key(const std::string& name, const std::string& type = "ed25519",
                                 const std::string& passphrase = "");
  /// Appends the public key of `key` to the server's authorized keys.
  void authorize(const TestSshd& sshd, const std::filesystem::path& key);

  std::filesystem::path ssh_dir() const { return dir_ / "user" / ".ssh"; }

  TempDir dir_;
  DataHome home_;
  Config config_;
  std::optional<SecretStore> secrets_;
  std::optional<ScopedEnv> home_env_, agent_env_, pageant_env_;
};

}  // namespace vorn::test
