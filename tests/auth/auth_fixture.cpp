/*
 * Gives each authentication test its own home folder, secret store and agent-free environment,
 * plus the helpers that act on them. `SetUp` must succeed first, since the store that
 * `authenticate` and `store_secret` use is created there. A typical test makes a key, authorizes
 * it on a server, builds a host with `host_for` and passes it to `authenticate`.
 */
#include "auth/auth_fixture.hpp"

#include <fstream>

#include "auth/test_session.hpp"
#include "auth/tool.hpp"
#include "engine/auth/agent_client.hpp"
#include "engine/auth/auth_sequence.hpp"
#include "support/test_users.hpp"

namespace vorn::test {

std::string password_user_password() { return test_user_password("password-user-password"); }

SshdOptions password_server(const std::string& methods) {
  SshdOptions o;
  o.use_pam = true;
  o.extra_config = {std::string("Match User ") + kPasswordUser, "  PasswordAuthentication yes",
                    "  KbdInteractiveAuthentication yes"};
  // Appended last so that it falls inside the Match block opened above. With empty `methods` the
  // line is left out and sshd accepts any single method.
  if (!methods.empty()) o.extra_config.push_back("  AuthenticationMethods " + methods);
  return o;
}

void AuthFixture::SetUp() {
  std::filesystem::create_directories(dir_ / "home" / "keys");
  std::filesystem::create_directories(ssh_dir());
  home_.root = (dir_ / "home").string();
  auto s = SecretStore::open(home_, std::string("file"), MasterPassphrase{});
  ASSERT_TRUE(s.ok()) << s.error().message;
  secrets_.emplace(std::move(*s));
  home_env_.emplace("HOME", (dir_ / "user").c_str());
  // Unsets both agent variables so that an agent of the person running the tests cannot take part.
  agent_env_.emplace("SSH_AUTH_SOCK", nullptr);
  pageant_env_.emplace(kPageantSocketEnv, nullptr);
}

Host AuthFixture::host_for(const TestSshd& sshd, const std::string& user) const {
  Host h;
  h.alias = "web1";
  h.host = sshd.address();
  h.port = sshd.port();
  h.user = user;
  return h;
}

Result<std::string> AuthFixture::authenticate(const Host& host) {
  return authenticate(host, host.host, host.port);
}

// The address to dial is separate from the host, so a test can go through a relay while the host
// keeps its own address. `connected` runs between connecting and authenticating, and may be empty.
Result<std::string> AuthFixture::authenticate(const Host& host, const std::string& address,
                                              std::uint16_t port,
                                              const std::function<void()>& connected) {
  std::string why;
  auto session = TestSession::connect(address, port, host.user, &why);
  if (!session) return Error(ErrorCode::kConnect, "test session: " + why);
  if (connected) connected();
  AuthEnvironment env{home_, config_, *secrets_};
  return session->run(authenticate_host(env, host, session->auth()));
}

void AuthFixture::store_secret(const std::string& name, const std::string& value) {
  auto r = secrets_->set(name, value);
  ASSERT_TRUE(r.ok()) << r.error().message;
}

void AuthFixture::install_default_key(const std::filesystem::path& key, const std::string& name) {
  // OpenSSH refuses private keys that others can read, hence the owner-only copy.
  write_owner_only(ssh_dir() / name, read_file(key));
  std::filesystem::copy_file(key.string() + ".pub", ssh_dir() / (name + ".pub"),
                             std::filesystem::copy_options::overwrite_existing);
}

std::filesystem::path AuthFixture::make_key(const std::string& name, const std::string& type,
                                            const std::string& passphrase) {
  // An existing file is returned as it is, so a second call with the same name ignores a different
  // type or passphrase.
  if (std::filesystem::exists(dir_ / name)) return dir_ / name;
  auto r = run_in(dir_.path(), "ssh-keygen -q -t " + type + " -N " + sh_quote(passphrase) + " -C " +
                                   name + " -f " + sh_quote(name));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return dir_ / name;
}

void AuthFixture::authorize(const TestSshd& sshd, const std::filesystem::path& key) {
  // Appends, so keys authorized earlier stay valid. The temporary stream closes at the end of the
  // statement, which puts the key on disk before the next login.
  std::ofstream(sshd.dir() / "authorized_keys", std::ios::app) << read_file(key.string() + ".pub");
}

}  // namespace vorn::test
