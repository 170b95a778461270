#include "harness/libssh_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "harness/net_util.hpp"
#include "harness/process_run.hpp"

namespace vorn::test {

LibsshServer::LibsshServer(const std::vector<std::string>& key_types, Serve serve)
    : serve_(std::move(serve)) {
  for (const auto& type : key_types) {
    auto made = run_program({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", key_path(type)});
    if (made.exit_code != 0) {
      error_ = "ssh-keygen: " + made.err;
      return;
    }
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

LibsshServer::~LibsshServer() {
  stopping_ = true;
  if (wake_[1] >= 0 && ::write(wake_[1], "x", 1) < 0) {
    // the thread also ends when the socket closes
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LibsshServer::key_path(const std::string& type) const {
  return (dir_ / ("host_" + type)).string();
}

void LibsshServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd >= 0) serve_(*this, fd);
  }
}

bool accept_any_public_key(ssh_message msg) {
  if (ssh_message_subtype(msg) == SSH_AUTH_METHOD_PUBLICKEY) {
    // The message API has no other way to tell a probe from a signed request.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const auto state = ssh_message_auth_publickey_state(msg);
#pragma GCC diagnostic pop
    switch (state) {
      case SSH_PUBLICKEY_STATE_NONE:
        ssh_message_auth_reply_pk_ok_simple(msg);
        return false;
      case SSH_PUBLICKEY_STATE_VALID:
        ssh_message_auth_reply_success(msg, 0);
        return true;
      default:
        break;
    }
  }
  ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
  ssh_message_reply_default(msg);
  return false;
}

}  // namespace vorn::test
