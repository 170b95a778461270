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

TEST_F(Authenticate, ConnectionsKeepTheLabel) {
  VORN_START_SSHD(sshd, test::password_server());
  config_.use_agent = false;
  config_.use_default_keys = false;
  Host h = host_for(*sshd, test::kPasswordUser);
  store_secret("host/web1/password", test::password_user_password());
  EXPECT_EQ(connect(h).value_or("failed"), "password");

  h.key = test::TestSshd::client_key().string();
  EXPECT_EQ(connect(h).value_or("failed"), "publickey");

  // The sequence's report is the connect's error, unchanged.
  Host bad = host_for(*sshd, test::kPasswordUser);
  bad.key = test::TestSshd::unauthorized_key().string();
  store_secret("host/web1/password", "nope");
  auto r = connect(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kAuth);
  EXPECT_EQ(r.error().message,
            "authentication failed for vornpass@127.0.0.1:" + std::to_string(bad.port) +
                " (tried: publickey(configured), password, keyboard-interactive; server allows: "
                "PublicKey,Password,KeyboardInteractive)");
}

}  // namespace
}  // namespace vorn
