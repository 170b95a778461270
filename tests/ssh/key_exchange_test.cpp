// Every key exchange of the policy, negotiated with OpenSSH 10 (which offers
// the post-quantum hybrid) and seen in the server's own log.

#include <gtest/gtest.h>

#include "engine/ssh/connect.hpp"
#include "env/ssh_env.hpp"

namespace vorn::test {
namespace {

// Pins one key exchange method at a time on both a real sshd and the client, so a connect succeeds
// only if the two complete that very method. The second test leaves both sides on their defaults,
// then asks for groups that must be refused.
TEST(KeyExchange, EachMethodOfThePolicyAgainstOpenSsh10) {
  const char* methods[] = {
      "mlkem768x25519-sha256",
      "curve25519-sha256",
      "curve25519-sha256@libssh.org",
      "diffie-hellman-group-exchange-sha256",
      "diffie-hellman-group18-sha512",
      "diffie-hellman-group16-sha512",
      "diffie-hellman-group14-sha256",
      "ecdh-sha2-nistp256",
      "ecdh-sha2-nistp384",
      "ecdh-sha2-nistp521",
      "diffie-hellman-group14-sha1",
      "diffie-hellman-group-exchange-sha1",
      "diffie-hellman-group1-sha1",
  };
  for (const char* method : methods) {
    SshdOptions o;
    o.binary = SshdBinary::kOpenSsh10;
    // The "kex:" lines searched for below are logged only at debug level.
    o.log_level = "DEBUG";
    o.extra_config = {std::string("KexAlgorithms ") + method};
    VORN_START_SSHD(sshd, o);
    SshEnv env;
    Host h = SshEnv::host_for(*sshd);
    // A bare name replaces the client's list; the "+" in the next test adds to the defaults
    // instead.
    h.algorithms = {{"kexalgorithms", method}};
    auto c = env.run(connect_host(env.context(), h, nullptr));
    // EXPECT, not ASSERT, so one failing method does not hide the results of the rest.
    EXPECT_TRUE(c.ok()) << method << ": " << (c.ok() ? "" : c.error().message);
    EXPECT_NE(sshd->log().find(std::string("kex: algorithm: ") + method), std::string::npos)
        << method;
  }
}

TEST(KeyExchange, DefaultsPreferTheHybridAndGroupsNobodyImplementsAreRefused) {
  SshdOptions o;
  o.binary = SshdBinary::kOpenSsh10;
  o.log_level = "DEBUG";
  VORN_START_SSHD(sshd, o);
  SshEnv env;
  auto c = env.run(connect_host(env.context(), SshEnv::host_for(*sshd), nullptr));
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_NE(sshd->log().find("kex: algorithm: mlkem768x25519-sha256"), std::string::npos);
  // In the policy's table, but neither libssh 0.12 nor OpenSSH 10 implement them.
  for (const char* method : {"diffie-hellman-group15-sha512", "diffie-hellman-group17-sha512"}) {
    Host h = SshEnv::host_for(*sshd);
    h.algorithms = {{"kexalgorithms", std::string("+") + method}};
    auto r = env.run(connect_host(env.context(), h, nullptr));
    ASSERT_FALSE(r.ok());
    // The defaults alone connect, as shown above, but one unsupported addition refuses the whole
    // option. The message names the method without its plus sign.
    EXPECT_EQ(r.error(),
              Error(ErrorCode::kUsage, std::string("unsupported kexalgorithms: ") + method));
  }
}

}  // namespace
}  // namespace vorn::test
