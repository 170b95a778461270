#include "support/fork.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace vorn::test {
namespace {

std::string read_all_fd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

[[noreturn]] void child_main(int out_fd, int go_fd, const std::function<std::string()>& fn) {
  if (go_fd >= 0) {
    char c;
    while (::read(go_fd, &c, 1) < 0 && errno == EINTR) {
    }
  }
  std::string text;
  try {
    text = fn();
  } catch (...) {
    text = "<child threw>";
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(out_fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // _exit: no atexit handlers or gtest teardown in the child.
  ::_exit(0);
}

struct Child {
  pid_t pid;
  int out_fd;
};

Child start_child(int go_fd, int go_write_fd, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    if (go_write_fd >= 0) ::close(go_write_fd);
    child_main(fds[1], go_fd, fn);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

std::string finish_child(const Child& child) {
  std::string text = read_all_fd(child.out_fd);
  ::close(child.out_fd);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return text;
}

}  // namespace

std::string run_in_child(const std::function<std::string()>& fn) {
  return finish_child(start_child(-1, -1, fn));
}

std::vector<std::string> run_children_together(int n, const std::function<std::string(int)>& fn) {
  int go[2];
  if (::pipe(go) != 0) throw std::runtime_error("pipe failed");
  std::vector<Child> children;
  for (int i = 0; i < n; ++i) {
    children.push_back(start_child(go[0], go[1], [&fn, i] { return fn(i); }));
  }
  ::close(go[0]);
  ::close(go[1]);  // every child's read returns at once: the start signal
  std::vector<std::string> texts;
  for (const Child& child : children) texts.push_back(finish_child(child));
  return texts;
}

}  // namespace vorn::test
