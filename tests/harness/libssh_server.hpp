#pragma once
// An SSH server on loopback made with libssh's server API, for what sshd cannot
// be made to do (scripted keyboard-interactive rounds, another host key on a
// re-key). It serves one connection at a time on its own thread; `serve` gets
// the server and each accepted socket, which it owns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

struct ssh_message_struct;

namespace vorn::test {

class LibsshServer {
 public:
  using Serve = std::function<void(const LibsshServer& self, int fd)>;

  /// Makes a host key per type ("ed25519", "ecdsa", ...) with ssh-keygen, then listens.
  LibsshServer(const std::vector<std::string>& key_types, Serve serve);
  ~LibsshServer();
  LibsshServer(const LibsshServer&) = delete;
  LibsshServer& operator=(const LibsshServer&) = delete;

  bool started() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  std::string address() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  /// The private key file of a type given to the constructor.
  std::string key_path(const std::string& type) const;
  /// Set once the server is being destroyed: a `serve` that loops ends then.
  bool stopping() const { return stopping_; }

 private:
  void run();
  Serve serve_;
  TempDir dir_;
  std::string error_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// Answers an authentication request: publickey is taken from any key (a probe gets
/// PK_OK, a signed request success), every other method is refused naming
/// publickey. True once the client is authenticated.
bool accept_any_public_key(ssh_message_struct* msg);

}  // namespace vorn::test
