#include "harness/mcp_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

extern char** environ;

namespace vorn::test {

McpProcess::McpProcess(Options o) : options_(std::move(o)) {
  if (!options_.on_problem) {
    options_.on_problem = [](const std::string& p) { std::fprintf(stderr, "%s\n", p.c_str()); };
  }
  int in[2] = {-1, -1};
  int out[2];
  if (options_.stdin_file.empty() && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  // The caller's environment, less what would point the server elsewhere.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("VORN_JSON=") || v.starts_with("VORN_HOME=") ||
        v.starts_with("VORN_NO_DAEMON=") || v.starts_with("VORN_SSH_CONFIG=")) {
      continue;
    }
    env.emplace_back(v);
  }
  if (!options_.ssh_config.empty()) env.push_back("VORN_SSH_CONFIG=" + options_.ssh_config);
  std::vector<std::string> args{options_.exe, "--home", options_.home, "mcp"};
  pid_ = ::fork();
  if (pid_ == 0) {
    const int input = options_.stdin_file.empty() ? in[0]
                                                  : ::open(options_.stdin_file.c_str(), O_RDONLY);
    const int err = ::open(options_.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(input, 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (options_.stdin_file.empty()) {
    ::close(in[0]);
    in_ = in[1];
  }
  ::close(out[1]);
  out_ = out[0];
}

McpProcess::~McpProcess() {
  close_stdin();
  close_stdout();
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool McpProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> McpProcess::line() {
  for (;;) {
    if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string l = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return l;
    }
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(options_.line_wait.count()));
    if (ready <= 0) {
      options_.on_problem("no output from vorn mcp");
      return std::nullopt;
    }
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      if (!buffer_.empty()) options_.on_problem("output ends inside a line: " + buffer_);
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string McpProcess::answer_to(std::string_view request) {
  if (!send_line(request)) options_.on_problem("vorn mcp no longer reads its input");
  auto l = line();
  return l ? *l : "<none>";
}

void McpProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void McpProcess::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

int McpProcess::wait_exit() {
  if (!exit_code_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return *exit_code_;
}

}  // namespace vorn::test
