#include "auth/kbdint_server.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>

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

KbdIntServer::KbdIntServer(KbdIntScript script)
    : script_(std::move(script)),
      server_({"ed25519"}, [this](const LibsshServer&, int fd) { serve(fd); }) {}

std::vector<std::vector<std::string>> KbdIntServer::responses() const {
  std::lock_guard lock(mutex_);
  return responses_;
}

void KbdIntServer::serve(int fd) {
  ssh_bind bind = ssh_bind_new();
  ssh_session session = ssh_new();
  const std::string key = server_.key_path("ed25519");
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
