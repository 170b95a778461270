#pragma once
// A real ssh-agent on a socket of the test's own, stopped by its pid; the object ends
// once the agent and its socket have gone, so the next agent may take the same path.

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace vorn::test {

class TestAgent {
 public:
  /// Starts `ssh-agent -a <dir>/<name>`; a failure to start fails the test.
  explicit TestAgent(const std::filesystem::path& dir, const std::string& name = "agent.sock");
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  const std::string& socket() const { return socket_; }
  bool running() const { return pid_ > 0; }
  /// ssh-add of one key file (its certificate beside it is added too).
  bool add(const std::filesystem::path& key) const;

 private:
  std::string socket_;
  int pid_ = -1;
};

/// A Unix socket whose listen backlog is full: connecting to it answers
/// "try again" (an agent that is busy).
class BusySocket {
 public:
  explicit BusySocket(std::string path);
  ~BusySocket();
  BusySocket(const BusySocket&) = delete;
  BusySocket& operator=(const BusySocket&) = delete;

  const std::string& path() const { return path_; }
  /// Takes one waiting connection: the next connect succeeds.
  void make_room();

 private:
  std::string path_;
  int listener_ = -1;
  std::vector<int> waiting_;
};

}  // namespace vorn::test
