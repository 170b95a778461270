#include "os/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace vorn::os {
namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// glibc 2.36 declares these in <sys/pidfd.h> without C linkage; call the kernel.
int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{-1, info.si_status};
}

// Finishes off children that were dropped while running: waits for each to
// exit, SIGKILLs its group once its grace time is over, and reaps it. One
// thread for the whole process, started on first use.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = new Reaper();  // never destroyed: its thread outlives static teardown
    return *r;
  }

  /// `kill` false: never signalled, only reaped when it exits.
  void adopt(pid_t pid, UniqueFd pidfd, bool kill = true) {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{pid, std::move(pidfd),
                             Clock::now() + std::chrono::milliseconds(ChildProcess::kKillGraceMs),
                             !kill});
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_.second.get(), &b, 1);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    pid_t pid;
    UniqueFd pidfd;
    Clock::time_point kill_at;
    bool killed;
  };

  Reaper() {
    std::error_code ec;
    wake_ = make_pipe(ec);
    set_nonblocking(wake_.first.get(), true, ec);
    set_nonblocking(wake_.second.get(), true, ec);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_.first.get(), POLLIN, 0}};
      int timeout_ms = -1;
      {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        for (auto& e : entries_) {
          fds.push_back({e.pidfd.get(), POLLIN, 0});
          if (!e.killed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e.kill_at - now);
            int ms = static_cast<int>(std::max<long long>(0, left.count()));
            if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
          }
        }
      }
      ::poll(fds.data(), fds.size(), timeout_ms);
      char buf[64];
      while (::read(wake_.first.get(), buf, sizeof buf) > 0) {
      }
      std::lock_guard lock(mutex_);
      auto now = Clock::now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        siginfo_t info{};
        int rc =
            ::waitid(static_cast<idtype_t>(P_PIDFD), it->pidfd.get(), &info, WEXITED | WNOHANG);
        // Reaped now, or (ECHILD) by someone else: nothing left to do.
        if ((rc == 0 && info.si_pid != 0) || (rc != 0 && errno == ECHILD)) {
          it = entries_.erase(it);
          continue;
        }
        if (!it->killed && now >= it->kill_at) {
          ::kill(-it->pid, SIGKILL);
          pidfd_send_signal(it->pidfd.get(), SIGKILL);
          it->killed = true;
        }
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  FdPair wake_;
};

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(std::exchange(o.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_ && !try_wait()) {
    signal_group(SIGTERM);
    Reaper::instance().adopt(pid_, std::move(pidfd_));
  }
  pidfd_.reset();
  pid_ = -1;
  status_.reset();
}

ChildProcess ChildProcess::spawn(const SpawnOptions& options, std::error_code& ec) {
  ec.clear();
  if (options.argv.empty()) {
    ec = errno_code(EINVAL);
    return {};
  }
  SpawnResources res;
  ChildProcess child;
  UniqueFd child_ends[3];
  std::vector<UniqueFd> lifted;  // sources below 3, moved up so the dup2s cannot clobber them
  const ChildStdio* specs[3] = {&options.in, &options.out, &options.err};
  for (int i = 0; i < 3; ++i) {
    const ChildStdio& s = *specs[i];
    switch (s.kind) {
      case ChildStdio::Kind::kInherit:
        break;
      case ChildStdio::Kind::kNull:
        posix_spawn_file_actions_addopen(&res.actions, i, "/dev/null", O_RDWR, 0);
        break;
      case ChildStdio::Kind::kPipe: {
        FdPair p = make_pipe(ec);
        if (ec) return {};
        // stdin: the child reads the pipe's read end; stdout/stderr: it writes.
        UniqueFd& parent = i == 0 ? child.stdin_ : (i == 1 ? child.stdout_ : child.stderr_);
        parent = i == 0 ? std::move(p.second) : std::move(p.first);
        child_ends[i] = i == 0 ? std::move(p.first) : std::move(p.second);
        posix_spawn_file_actions_adddup2(&res.actions, child_ends[i].get(), i);
        break;
      }
      case ChildStdio::Kind::kFd: {
        int src = s.fd;
        if (src < 3) {
          UniqueFd up = dup_fd(src, ec);
          if (ec) return {};
          src = up.get();
          lifted.push_back(std::move(up));
        }
        posix_spawn_file_actions_adddup2(&res.actions, src, i);
        break;
      }
    }
  }
  // Asio's descriptors and sockets are not close-on-exec: close everything above 2.
  posix_spawn_file_actions_addclosefrom_np(&res.actions, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&res.attr, 0);
  }
  posix_spawnattr_setflags(&res.attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&res.attr, &none);
  // The daemon ignores SIGPIPE; children must get every signal's default back.
  posix_spawnattr_setsigdefault(&res.attr, &all);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &res.actions, &res.attr, argv.data(), environ);
  if (rc != 0) {
    ec = errno_code(rc);
    return {};
  }
  child.pid_ = pid;
  int pfd = pidfd_open(pid, 0);
  if (pfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    child.pid_ = -1;
    ec = errno_code(e);
    return {};
  }
  child.pidfd_.reset(pfd);
  return child;
}

void ChildProcess::signal_group(int sig) {
  if (pid_ <= 0 || status_) return;
  // Until it is reaped the child's pid (its group's id) cannot be reused.
  if (::kill(-pid_, sig) != 0) pidfd_send_signal(pidfd_.get(), sig);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  status_ = status_from(info);
  return status_;
}

DetachedChild ChildProcess::detach() && {
  DetachedChild d{std::exchange(pid_, -1), std::move(pidfd_)};
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  status_.reset();
  return d;
}

std::optional<ExitStatus> try_reap(DetachedChild& child) {
  if (child.pid <= 0 || !child.pidfd) return std::nullopt;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), child.pidfd.get(), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  child.pid = -1;
  child.pidfd.reset();
  return status_from(info);
}

void reap_in_background(DetachedChild child) {
  if (child.pid <= 0 || !child.pidfd) return;
  Reaper::instance().adopt(child.pid, std::move(child.pidfd), false);
}

std::optional<ExitStatus> ChildProcess::wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  status_ = status_from(info);
  return status_;
}

std::optional<bool> process_stopped(unsigned pid) {
  // "pid (name) S ...": the state follows the last ')', since the name may hold any.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  const char state = line[close + 2];
  return state == 'T' || state == 't';
}

std::optional<std::vector<std::string>> process_arguments(unsigned pid) {
  // NUL-separated; empty for a zombie or a kernel thread.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!cmdline) return std::nullopt;
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(std::move(arg));
  if (args.empty()) return std::nullopt;
  return args;
}

bool kill_process_if(unsigned pid, const std::function<bool()>& still_meant, std::error_code& ec) {
  ec.clear();
  // The descriptor pins the process: its pid cannot name another one while it is open.
  const int pidfd = pidfd_open(static_cast<pid_t>(pid), 0);
  if (pidfd < 0) {
    if (errno != ESRCH) ec = std::error_code(errno, std::system_category());
    return false;
  }
  UniqueFd pinned(pidfd);
  if (!still_meant()) return false;
  if (pidfd_send_signal(pinned.get(), SIGKILL) != 0) {
    if (errno == ESRCH) return false;
    ec = std::error_code(errno, std::system_category());
    return false;
  }
  return true;
}

}  // namespace vorn::os
