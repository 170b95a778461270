// The host key is checked again after every re-key: a server that signs the new
// keys with another key (a man in the middle taking over a running connection
// looks the same) loses the connection.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <gtest/gtest.h>

#include <chrono>

#include "engine/ssh/channel.hpp"
#include "engine/ssh/connect.hpp"
#include "harness/libssh_server.hpp"
#include "env/ssh_env.hpp"

namespace vorn::test {
namespace {

// Presents its Ed25519 key at the first key exchange; once a session channel is
// open, it offers only its ECDSA key and re-keys a second later.
void serve_with_another_key_on_rekey(const LibsshServer& server, int fd) {
  ssh_bind bind = ssh_bind_new();
  ssh_session session = ssh_new();
  const std::string ed = server.key_path("ed25519");
  const std::string ecdsa = server.key_path("ecdsa");
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, ed.c_str());
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, ecdsa.c_str());
  ssh_channel channel = nullptr;
  if (ssh_bind_accept_fd(bind, session, fd) == SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, "ssh-ed25519") == SSH_OK &&
      ssh_handle_key_exchange(session) == SSH_OK) {
    while (channel == nullptr) {
      ssh_message msg = ssh_message_get(session);
      if (msg == nullptr) break;
      if (ssh_message_type(msg) == SSH_REQUEST_AUTH) {
        (void)accept_any_public_key(msg);
      } else if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN &&
                 ssh_message_subtype(msg) == SSH_CHANNEL_SESSION) {
        channel = ssh_message_channel_request_open_reply_accept(msg);
      } else {
        ssh_message_reply_default(msg);
      }
      ssh_message_free(msg);
    }
  }
  if (channel != nullptr) {
    std::uint32_t rekey_secs = 1;
    ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, "ecdsa-sha2-nistp256");
    ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_secs);
    // The re-key starts with the first packet sent once the time is up; the
    // channel poll reads the client's side of the exchange. A client that keeps
    // the connection after it is shut out after 30 s, which fails the test
    // instead of leaving it hanging.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server.stopping() && ssh_is_connected(session) != 0 &&
           std::chrono::steady_clock::now() < end) {
      if (ssh_send_ignore(session, "tick") != SSH_OK) break;
      if (ssh_channel_poll_timeout(channel, 100, 0) == SSH_ERROR) break;
    }
  }
  ssh_disconnect(session);
  ssh_free(session);
  ssh_bind_free(bind);
}

TEST(Rekey, AnotherHostKeyAfterARekeyDropsTheConnection) {
  LibsshServer server({"ed25519", "ecdsa"}, serve_with_another_key_on_rekey);
  ASSERT_TRUE(server.started()) << server.error();
  SshEnv env;
  Host h;
  h.alias = "rekeyed";
  h.host = server.address();
  h.port = server.port();
  h.user = TestSshd::login_user();
  h.key = TestSshd::client_key().string();
  auto c = env.run(connect_host(env.context(), h, nullptr));
  ASSERT_TRUE(c.ok()) << c.error().message;
  PooledConn conn = *c;
  auto read = env.run([&]() -> asio::awaitable<Result<std::size_t>> {
    auto ch = co_await conn->open_channel();
    if (!ch.ok()) co_return std::move(ch).error();
    // Nothing ever comes on the channel: the read ends when the connection does.
    char buf[64];
    co_return co_await ch->read(std::span<char>(buf, sizeof buf));
  }());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), Error(ErrorCode::kHostKeyMismatch,
                                "ssh: the server presented another host key after a re-key"));
  EXPECT_TRUE(conn->is_closed());
}

}  // namespace
}  // namespace vorn::test
