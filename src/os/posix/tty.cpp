#include "os/tty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "os/wipe.hpp"

namespace vorn::os {
namespace {

// The settings to put back from a signal handler; one prompt at a time.
std::mutex g_prompt_mutex;
std::atomic<int> g_tty_fd{-1};
struct termios g_saved;

constexpr std::array<int, 5> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void restore_and_reraise(int sig) {
  const int fd = g_tty_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class TtyHandle {
 public:
  TtyHandle() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~TtyHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  TtyHandle(const TtyHandle&) = delete;
  TtyHandle& operator=(const TtyHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool write_tty(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One byte: 1 read, 0 end of input, -1 failed (text in error).
int read_byte(int fd, char& c, std::string& error) {
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    error = ::strerror(errno);
    return -1;
  }
}

// Raw mode for the life of the object; restored by the destructor and, through
// the handlers, by a signal that would end the process meanwhile.
class RawMode {
 public:
  RawMode(int fd, std::string& error) : fd_(fd) {
    if (::tcgetattr(fd, &g_saved) != 0) {
      error = ::strerror(errno);
      return;
    }
    struct termios raw = g_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON | ISIG | IEXTEN));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_tty_fd.store(fd);
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    ::sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
      error = ::strerror(errno);
      return;
    }
    active_ = true;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &g_saved);
    g_tty_fd.store(-1);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
  std::array<struct sigaction, kSignals.size()> old_{};
};

TtyStatus read_hidden_locked(std::string_view prompt, char* buf, std::size_t cap,
                             std::size_t& len, std::string& error) {
  len = 0;
  TtyHandle tty;
  if (tty.fd() < 0) return TtyStatus::kNoTerminal;
  if (!write_tty(tty.fd(), prompt)) {
    error = ::strerror(errno);
    return TtyStatus::kError;
  }
  RawMode raw(tty.fd(), error);
  if (!raw.active()) return TtyStatus::kError;
  for (;;) {
    char c = 0;
    const int n = read_byte(tty.fd(), c, error);
    if (n < 0) return TtyStatus::kError;
    if (n == 0) return TtyStatus::kEndOfFile;
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r' || byte == '\n') {
      (void)write_tty(tty.fd(), "\n");
      return TtyStatus::kOk;
    }
    if (byte == 3) {
      (void)write_tty(tty.fd(), "\n");
      return TtyStatus::kInterrupted;
    }
    if (byte == 4) {
      if (len == 0) return TtyStatus::kEndOfFile;
      continue;
    }
    if (byte == 8 || byte == 127) {
      // One whole character: its continuation bytes, then its lead byte.
      while (len > 0 && (static_cast<unsigned char>(buf[len - 1]) & 0xC0) == 0x80) --len;
      if (len > 0) --len;
      wipe(buf + len, cap - len);
      continue;
    }
    if (byte < 32) continue;
    if (len < cap) buf[len++] = c;
  }
}

}  // namespace

TtyStatus read_hidden_line(std::string_view prompt, char* buf, std::size_t cap, std::size_t& len,
                           std::string& error) {
  std::lock_guard lock(g_prompt_mutex);
  const TtyStatus st = read_hidden_locked(prompt, buf, cap, len, error);
  if (st != TtyStatus::kOk) {  // nothing of an abandoned secret stays behind
    wipe(buf, cap);
    len = 0;
  }
  return st;
}

TtyStatus read_visible_line(std::string_view prompt, std::string& line, std::string& error) {
  std::lock_guard lock(g_prompt_mutex);
  line.clear();
  TtyHandle tty;
  if (tty.fd() < 0) return TtyStatus::kNoTerminal;
  if (!write_tty(tty.fd(), prompt)) {
    error = ::strerror(errno);
    return TtyStatus::kError;
  }
  for (;;) {
    char c = 0;
    const int n = read_byte(tty.fd(), c, error);
    if (n < 0) return TtyStatus::kError;
    if (n == 0) return line.empty() ? TtyStatus::kEndOfFile : TtyStatus::kOk;
    if (c == '\n' || c == '\r') return TtyStatus::kOk;
    if (line.size() < 4096) line += c;
  }
}

}  // namespace vorn::os
