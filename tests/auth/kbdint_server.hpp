#pragma once
// A scripted SSH server (libssh's server API) for keyboard-interactive
// exchanges sshd cannot play: several rounds, rounds without prompts,
// second-factor prompts. It refuses every other method with `methods`.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "harness/libssh_server.hpp"

namespace vorn::test {

struct KbdIntPrompt {
  std::string text;
  bool echo = false;
};

struct KbdIntScript {
  /// The information requests, in order.
  std::vector<std::vector<KbdIntPrompt>> rounds;
  /// After the last round's answers: success, or failure naming `final_methods`.
  bool succeed = true;
  /// What refusals of the other methods name ("keyboard-interactive",
  /// "password", "publickey").
  std::vector<std::string> methods{"password", "keyboard-interactive"};
  std::vector<std::string> final_methods{"password"};
};

class KbdIntServer {
 public:
  explicit KbdIntServer(KbdIntScript script);

  bool started() const { return server_.started(); }
  const std::string& error() const { return server_.error(); }
  std::string address() const { return server_.address(); }
  std::uint16_t port() const { return server_.port(); }
  /// The answers received, one list per response.
  std::vector<std::vector<std::string>> responses() const;

 private:
  void serve(int fd);
  KbdIntScript script_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> responses_;
  LibsshServer server_;  // last: its thread uses the members above
};

}  // namespace vorn::test
