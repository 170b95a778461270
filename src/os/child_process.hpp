#pragma once
// Child processes: started with posix_spawn in a process group of their own,
// with no descriptor above 2 but the ones asked for; signalled as a group and
// always reaped (a dropped child is finished off by a reaper thread), so no
// zombie is left behind.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "os/unique_fd.hpp"

namespace vorn::os {

/// Where one standard stream of the child goes.
struct ChildStdio {
  enum class Kind { kNull, kInherit, kPipe, kFd };
  Kind kind = Kind::kNull;
  int fd = -1;  // kFd: this descriptor becomes the stream (the caller keeps its own)

  static ChildStdio null() { return {Kind::kNull, -1}; }
  static ChildStdio inherit() { return {Kind::kInherit, -1}; }
  static ChildStdio pipe() { return {Kind::kPipe, -1}; }
  static ChildStdio from_fd(int fd) { return {Kind::kFd, fd}; }
};

struct SpawnOptions {
  /// argv[0] is the program: a name without "/" is searched on PATH only.
  std::vector<std::string> argv;
  ChildStdio in, out, err;
  /// A new session (detached from the terminal) instead of a new process group.
  bool new_session = false;
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool operator==(const ExitStatus&) const = default;
};

/// A child that lives on its own: never signalled by us, only reaped.
struct DetachedChild {
  pid_t pid = -1;
  UniqueFd pidfd;  // readable once the child has exited
};

class ChildProcess {
 public:
  ChildProcess() = default;  // no child
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  /// A child still running gets SIGTERM on its group, SIGKILL after
  /// `kKillGraceMs` if it lingers, and is reaped in the background; the caller
  /// never waits.
  ~ChildProcess();

  static constexpr int kKillGraceMs = 2000;

  /// Starts a child; `ec` is the errno of the failed step (ENOENT when the
  /// program is not found), and the result is then no child.
  static ChildProcess spawn(const SpawnOptions& options, std::error_code& ec);

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  /// Becomes readable once the child has exited (core/async/child_wait awaits it).
  int pidfd() const { return pidfd_.get(); }
  /// The parent's ends of the streams spawned as `kPipe` (stdin: the write end).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  /// Sends a signal to the child's whole process group (nothing once reaped).
  void signal_group(int sig);
  /// Reaps the child when it has exited; none while it runs.
  std::optional<ExitStatus> try_wait();
  /// Blocks until the child exits and reaps it.
  std::optional<ExitStatus> wait();
  bool reaped() const { return status_.has_value(); }

  /// Gives the child up without signalling it: the caller reaps it (try_reap) or hands
  /// it to reap_in_background. Nothing is left here.
  DetachedChild detach() &&;

 private:
  void reset();
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

/// Reaps a detached child that has exited; none while it runs (or once reaped).
std::optional<ExitStatus> try_reap(DetachedChild& child);

/// Whether the process `pid` is stopped (by a signal such as SIGSTOP, or a debugger):
/// it runs nothing until it is continued. None when it is gone or the platform does not
/// tell.
std::optional<bool> process_stopped(unsigned pid);

/// The arguments the process `pid` was started with, its program first; none when it is
/// gone or the platform does not tell.
std::optional<std::vector<std::string>> process_arguments(unsigned pid);

/// Ends the process `pid`, which need not be our child, at once (SIGKILL), provided
/// `still_meant()`, asked once the process is pinned, says it is still the process
/// meant: a pid that ended and was given to another process meanwhile is left alone.
/// False (no error) when the process was gone or not the one meant.
bool kill_process_if(unsigned pid, const std::function<bool()>& still_meant, std::error_code& ec);

/// Hands a detached child to the process's reaper thread, which reaps it whenever it
/// exits and never signals it (no zombie under a long-lived client).
void reap_in_background(DetachedChild child);

}  // namespace vorn::os
