#include "auth/kbdint_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "harness/net_util.hpp"
#include "harness/process_run.hpp"

namespace vorn::test {
namespace {

int method_bits(const std::vector<std::string>& methods) {
  int bits = 0;
  for (const auto& m : methods) {
    if (m == "password") bits |= SSH_AUTH_METHOD_PASSWORD;
    if (m == "publickey") bits |= SSH_AUTH_METHOD_PUBLICKEY;
    if (m == "keyboard-interactive") bits |= SSH_AUTH_METHOD_INTERACTIVE;
  }
  return bits;
}

}  // namespace

KbdIntServer::KbdIntServer(KbdIntScript script) : script_(std::move(script)) {
  const auto key = dir_ / "host_ed25519";
  auto made = run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
  if (made.exit_code != 0) {
    error_ = "ssh-keygen: " + made.err;
    return;
  }
  std::uint16_t port = 0;
  listen_fd_ = listen_tcp("127.0.0.1", 0, &port);
  if (listen_fd_ < 0 || ::pipe(wake_) != 0) {
    error_ = "no listening socket";
    return;
  }
  port_ = port;
  thread_ = std::thread([this] { run(); });
}

KbdIntServer::~KbdIntServer() {
  if (wake_[1] >= 0 && ::write(wake_[1], "x", 1) < 0) {
    // the thread also ends when the socket closes
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::vector<std::string>> KbdIntServer::responses() const {
  std::lock_guard lock(mutex_);
  return responses_;
}

void KbdIntServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd >= 0) serve(fd);
  }
}

void KbdIntServer::serve(int fd) {
  ssh_bind bind = ssh_bind_new();
  ssh_session session = ssh_new();
  const std::string key = (dir_ / "host_ed25519").string();
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, key.c_str());
  if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK ||
      ssh_handle_key_exchange(session) != SSH_OK) {
    ssh_disconnect(session);
    ssh_free(session);
    ssh_bind_free(bind);
    return;
  }
  std::size_t round = 0;
  bool done = false;
  while (!done) {
    ssh_message msg = ssh_message_get(session);
    if (msg == nullptr) break;
    if (ssh_message_type(msg) != SSH_REQUEST_AUTH) {
      ssh_message_reply_default(msg);
    } else if (ssh_message_subtype(msg) != SSH_AUTH_METHOD_INTERACTIVE) {
      ssh_message_auth_set_methods(msg, method_bits(script_.methods));
      ssh_message_reply_default(msg);
    } else {
      if (ssh_message_auth_kbdint_is_response(msg)) {
        std::vector<std::string> answers;
        const int n = ssh_userauth_kbdint_getnanswers(session);
        for (int i = 0; i < n; ++i) {
          answers.emplace_back(ssh_userauth_kbdint_getanswer(session, static_cast<unsigned>(i)));
        }
        std::lock_guard lock(mutex_);
        responses_.push_back(std::move(answers));
      }
      if (round < script_.rounds.size()) {
        const auto& prompts = script_.rounds[round++];
        std::vector<const char*> texts;
        std::vector<char> echo;
        for (const auto& p : prompts) {
          texts.push_back(p.text.c_str());
          echo.push_back(p.echo ? 1 : 0);
        }
        ssh_message_auth_interactive_request(msg, "", "", static_cast<unsigned>(prompts.size()),
                                             texts.data(), echo.data());
      } else if (script_.succeed) {
        ssh_message_auth_reply_success(msg, 0);
        done = true;
      } else {
        ssh_message_auth_set_methods(msg, method_bits(script_.final_methods));
        ssh_message_reply_default(msg);
        round = 0;
      }
    }
    ssh_message_free(msg);
  }
  ssh_disconnect(session);
  ssh_free(session);
  ssh_bind_free(bind);
}

}  // namespace vorn::test
