// The hidden prompt against a real pseudo-terminal: nothing typed is echoed,
// backspace removes a whole character and the terminal's settings come back
// after Ctrl+C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "os/tty.hpp"

namespace vorn {
namespace {

struct PromptRun {
  std::string child_report;  // status, bytes read, whether echo came back
  std::string terminal_output;
};

// Runs read_hidden_line in a child whose controlling terminal is a new pty and
// types `input` once the child has switched echo off.
PromptRun run_prompt(const std::string& input) {
  int master = -1;
  int slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::close(report[0]);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    char buf[64];
    std::size_t len = 0;
    std::string error;
    const os::TtyStatus st = os::read_hidden_line("Password: ", buf, sizeof buf, len, error);
    struct termios after {};
    ::tcgetattr(slave, &after);
    const std::string out = std::to_string(static_cast<int>(st)) + "|" + std::string(buf, len) +
                            "|" + ((after.c_lflag & ECHO) && (after.c_lflag & ICANON) ? "echo" : "raw");
    (void)::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(slave);
  ::close(report[1]);
  // Wait for the child to turn echo off before typing: input sent earlier is
  // flushed when the mode changes, as any password prompt does.
  for (;;) {
    struct termios t {};
    if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(::write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  PromptRun run;
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) run.child_report.append(buf, n);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  while ((n = ::read(master, buf, sizeof buf)) > 0) run.terminal_output.append(buf, n);
  ::close(master);
  ::close(report[0]);
  return run;
}

TEST(TtyPrompt, NothingEchoedAndBackspaceRemovesACharacter) {
  // "s3" + "é" (two bytes) erased by one DEL, then "x" and Enter.
  const PromptRun run = run_prompt("s3\xc3\xa9\x7fx\r");
  EXPECT_EQ(run.child_report, "0|s3x|echo");
  EXPECT_EQ(run.terminal_output.find("s3"), std::string::npos) << run.terminal_output;
  EXPECT_NE(run.terminal_output.find("Password: "), std::string::npos);
}

TEST(TtyPrompt, CtrlCRestoresTheTerminal) {
  const PromptRun run = run_prompt("abc\x03");
  EXPECT_EQ(run.child_report, std::to_string(static_cast<int>(os::TtyStatus::kInterrupted)) + "||echo");
}

TEST(TtyPrompt, CtrlDOnAnEmptyLine) {
  const PromptRun run = run_prompt("\x04");
  EXPECT_EQ(run.child_report, std::to_string(static_cast<int>(os::TtyStatus::kEndOfFile)) + "||echo");
}

}  // namespace
}  // namespace vorn
