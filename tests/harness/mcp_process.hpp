#pragma once
// `vorn mcp` as a child on pipes, the way an MCP client runs it: lines in,
// lines out, standard error to a file. For the raw-pipe tests and the benchmark.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::test {

class McpProcess {
 public:
  struct Options {
    std::string exe;  // the built vorn
    std::string home;
    std::string ssh_config;  // empty: none
    std::string stdin_file;  // empty: a pipe
    std::string stderr_file;
    /// How long line() waits for output before it reports a problem.
    std::chrono::milliseconds line_wait = std::chrono::minutes(3);
    /// Told when line() finds no output in time, or output that ends inside a line.
    std::function<void(const std::string&)> on_problem;
  };

  explicit McpProcess(Options o);
  ~McpProcess();
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  /// False when the server no longer reads (it ended).
  bool send(std::string_view bytes);
  bool send_line(std::string_view line) { return send(std::string(line) + "\n"); }

  /// The next line without its line feed; none at end of output.
  std::optional<std::string> line();

  /// Sends the request and returns the next line (the lines of other calls'
  /// answers that come first are not skipped).
  std::string answer_to(std::string_view request);

  void close_stdin();
  void close_stdout();

  /// Waits for the end; the exit code, or -1 when killed.
  int wait_exit();

 private:
  Options options_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

}  // namespace vorn::test
