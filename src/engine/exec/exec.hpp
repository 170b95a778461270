#pragma once
// Running one command on a new session channel of a pooled connection, and the runner
// the engine's own features use for shell snippets.
//
// A command counts as sent from the moment its exec request was handed to the
// connection: failures before that are CONNECT, BUSY or USAGE (nothing reached the
// host, the caller may try again); failures after it are REMOTE and nothing is retried.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "engine/exec/exec_wrappers.hpp"
#include "engine/exec/run_outcome.hpp"

namespace vorn {

struct SshConn;

/// In-memory output per stream; a chunk that would pass it is dropped and the run fails.
inline constexpr std::uint64_t kInMemoryOutputCap = 67108864;
/// How long a silent end (no status, no signal) waits before asking whether the
/// connection is gone.
inline constexpr std::chrono::milliseconds kSilentEndWait{200};
/// The whole kill (second channel, script, its answer).
inline constexpr std::chrono::seconds kKillTimeout{15};
/// The hint of a failure that came after the command was sent.
inline constexpr std::string_view kSentHint =
    "check its effects before running it again (vorn does not retry commands that were already "
    "sent)";
/// Time limits further out than this are as good as none (and keep clock sums in range).
inline constexpr std::chrono::nanoseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

/// Sends `command` inside the pid and eval wrappers (with a pty when asked), writes
/// `stdin` while output is read (under a pty only once the pid line has arrived: echo
/// is off by then), and reads to the end, the deadline (`timeout` from the call: the
/// channel open counts too) or the operation's cancel. A command stopped early has its
/// process group killed over a second channel, wrapped with `sudo`. With `capture` the
/// streams go to two capture files; without, they are collected in memory (64 MiB each
/// at most).
/// The deadline passing before the exec request went out is TIMEOUT (nothing sent).
/// `answer_limit` goes to the channel opens (the run's and the kill's): a connection
/// that leaves one unanswered that long is given up, the run failing with CONNECT
/// (the caller may take a fresh connection) or the kill counting as unconfirmed.
asio::awaitable<Result<RunOutcome>> run_on_channel(
    std::shared_ptr<SshConn> conn, std::string command, std::string stdin,
    std::chrono::nanoseconds timeout, std::optional<CaptureSpec> capture, SudoMode sudo, bool pty,
    std::optional<std::chrono::nanoseconds> answer_limit = std::nullopt);

/// When a run's standard input goes out: its first `at_once` bytes at once, the rest
/// only once `mark` came on standard output or standard error, and never when both
/// ended without it (the input's end is sent either way).
struct InputGate {
  std::size_t at_once = 0;
  std::string mark;
};

/// How run_remote_command sends a command, beyond its text and input.
struct CommandForm {
  /// The command is POSIX sh text that replaces the login shell (wrap_remote_command's
  /// `posix_sh`), not text for the login shell itself.
  bool posix_sh = false;
  /// Part of the input is held back as InputGate says.
  std::optional<InputGate> gate;
};

/// run_on_channel without capture, sudo setting, pty or cancellation: the whole output
/// in memory, the pid line cut. The exit status is the caller's to judge.
/// `sent`, when given, is marked once the command counts as sent.
asio::awaitable<Result<RunOutcome>> run_remote_command(std::shared_ptr<SshConn> conn,
                                                       std::string command, std::string stdin,
                                                       std::chrono::nanoseconds timeout,
                                                       LossAnswer loss = LossAnswer::kError,
                                                       SentMark sent = nullptr,
                                                       CommandForm form = {});

/// run_remote_command with empty input that must exit 0: its standard output as UTF-8
/// text (invalid sequences replaced). TIMEOUT "remote command timed out after {}s"
/// when the limit passed (even after a status 0), REMOTE "remote command failed (exit
/// Some(n)|None): {trimmed stderr}" otherwise.
asio::awaitable<Result<std::string>> run_remote_command_checked(std::shared_ptr<SshConn> conn,
                                                                std::string command,
                                                                std::chrono::nanoseconds timeout);

/// The judgement of run_remote_command_checked on `run`, a run under `timeout`.
Result<std::string> checked_output(const RunOutcome& run, std::chrono::nanoseconds timeout);

/// TIMEOUT for one of vorn's own steps whose time limit ran out before its command
/// went out (the channel was not open yet): nothing was sent, and the hint names a
/// look at the connection rather than a longer limit, which no option sets.
Error step_not_sent_in_time(std::string_view alias);

/// Ends the process group `pid` over a new channel within kKillTimeout; true only when
/// the kill script confirmed that no process of the group is left (its confirmation
/// line and exit status 0: a login shell that ran nothing does not count).
asio::awaitable<bool> kill_remote_group(std::shared_ptr<SshConn> conn, std::uint32_t pid,
                                        SudoMode sudo);

/// A signal name as the server sent it, as results show it: the twelve common names
/// as they are, any other as Custom("NAME").
std::string signal_display_name(std::string_view name);

}  // namespace vorn
