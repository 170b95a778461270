// The sequence as the connection runs it: connect_host with a local context.

#include "engine/ssh/authenticate.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "auth/auth_fixture.hpp"
#include "auth/print_error.hpp"
#include "engine/ssh/connect.hpp"
#include "engine/ssh/local_context.hpp"
#include "support/test_users.hpp"

namespace vorn {
namespace {

class Authenticate : public test::AuthFixture {
 protected:
  Result<std::string> connect(const Host& host) {
    config_.use_system_known_hosts = false;
    LocalContext context{home_, config_, *secrets_, KnownHosts(home_.known_hosts_path(), {}, false),
                         "127.0.0.1"};
    std::optional<Result<std::string>> out;
    asio::io_context io;
    auto task = [&]() -> asio::awaitable<void> {
      auto conn = co_await connect_host(context, host, nullptr);
      if (conn.ok()) {
        out.emplace((*conn)->auth);
      } else {
        out.emplace(std::move(conn).error());
      }
    };
    asio::co_spawn(io, task, asio::detached);
    io.run();
    return std::move(*out);
  }
};

// Password and key logins on OpenSSH (through PAM) and on dropbear.
TEST_F(Authenticate, ConnectionsKeepTheLabel) {
  test::SshdOptions dropbear;
  dropbear.binary = test::SshdBinary::kDropbear;
  struct Peer {
    test::SshdOptions options;
    std::string user, password, tried, allows;
  } peers[] = {
      {test::password_server(), test::kPasswordUser, test::password_user_password(),
       "publickey(configured), password, keyboard-interactive",
       "PublicKey,Password,KeyboardInteractive"},
      {dropbear, test::kDropbearUser, test::test_user_password("dropbear-user-password"),
       "publickey(configured), password", "PublicKey,Password"},
  };
  config_.use_agent = false;
  config_.use_default_keys = false;
  for (const Peer& p : peers) {
    const char* peer = test::sshd_name(p.options.binary);
    VORN_START_SSHD(sshd, p.options);
    Host h = host_for(*sshd, p.user);
    store_secret("host/web1/password", p.password);
    EXPECT_EQ(connect(h).value_or("failed"), "password") << peer;

    h.key = sshd->key().string();
    EXPECT_EQ(connect(h).value_or("failed"), "publickey") << peer;

    // The sequence's report is the connect's error, unchanged.
    Host bad = host_for(*sshd, p.user);
    bad.key = test::TestSshd::unauthorized_key().string();
    store_secret("host/web1/password", "nope");
    auto r = connect(bad);
    ASSERT_FALSE(r.ok()) << peer;
    EXPECT_EQ(r.error().code, ErrorCode::kAuth) << peer;
    EXPECT_EQ(r.error().message, "authentication failed for " + p.user +
                                     "@127.0.0.1:" + std::to_string(bad.port) +
                                     " (tried: " + p.tried + "; server allows: " + p.allows + ")")
        << peer;
  }
}

}  // namespace
}  // namespace vorn
