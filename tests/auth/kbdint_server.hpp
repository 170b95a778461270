#pragma once
// A scripted SSH server (libssh's server API) for keyboard-interactive
// exchanges sshd cannot play: several rounds, rounds without prompts,
// second-factor prompts. It refuses every other method with `methods`.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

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
  ~KbdIntServer();
  KbdIntServer(const KbdIntServer&) = delete;
  KbdIntServer& operator=(const KbdIntServer&) = delete;

  bool started() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  std::string address() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  /// The answers received, one list per response.
  std::vector<std::vector<std::string>> responses() const;

 private:
  void run();
  void serve(int fd);
  KbdIntScript script_;
  TempDir dir_;
  std::string error_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> responses_;
  std::thread thread_;
};

}  // namespace vorn::test
