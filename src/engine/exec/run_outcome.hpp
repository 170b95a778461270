#pragma once
// What one command run on a channel yields, and how its output is captured.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/home.hpp"
#include "core/ipc/exec_records.hpp"

namespace vorn {

class OperationLive;

/// Turns true once a run's command counts as sent (its exec request handed to the
/// connection): a caller that cuts the run off can tell whether anything may have
/// reached the host. Set on the run's own strand; read from any thread.
using SentMark = std::shared_ptr<std::atomic<bool>>;

/// Output of a run goes to two capture files (and, for a recoverable operation, the
/// host's progress is marked "sent" with their paths).
struct CaptureSpec {
  DataHome home;
  std::string label;                // host name: names the files, keys the progress
  std::vector<std::string> redact;  // secret values the captures mask
  std::optional<std::string> encoding;
  std::uint64_t inline_limit = 0;  // preview bytes per stream; 0: the whole output
  std::uint64_t file_limit = 0;    // capture file size cap per stream
  std::shared_ptr<OperationLive> operation;
  SentMark sent{};  // marked as the run's command counts as sent
};

/// The connection of a run ended under it after the command was sent.
struct RunLoss {
  std::string cause;        // the connection's account: "ssh: keepalive timeout: ..."
  bool input_sent = false;  // all of standard input, and its end, went to the connection
};

/// The connection of a run stalled under it: nothing had come from the server for
/// `silence` when the run's time limit ran out, and the connection was given up.
struct RunStall {
  std::chrono::seconds silence{0};
  bool input_sent = false;  // as in RunLoss
};

/// How run_remote_command answers when the connection ends under the command after it
/// was sent: with REMOTE "connection lost after the command was sent (...); it may have
/// run, fully or partly", or with the outcome, `lost` and `error` set and the output
/// that came until then kept, for a caller that says itself what the loss means.
enum class LossAnswer { kError, kOutcome };

struct RunOutcome {
  std::string stdout{};  // in memory; empty when captured
  std::string stderr{};
  std::optional<std::string> signal{};                        // "TERM", ..., or Custom("NAME")
  std::optional<std::pair<Truncated, Truncated>> captured{};  // exactly when captured
  std::optional<Error> error{};   // a captured run's loss of the connection
  std::optional<RunLoss> lost{};  // set with that error (LossAnswer::kOutcome: also uncaptured)
  std::optional<std::uint32_t> exit_status{};
  std::chrono::nanoseconds duration{0};  // the whole call, kill and capture included
  bool timed_out = false;
  std::optional<RunStall> stalled{};  // only with timed_out
  bool killed = false;                // the kill of the remote group was confirmed
  bool cancelled = false;
  /// The encoding a capture fell back to ("gbk"), stdout's first; the captured texts
  /// no longer show it.
  std::optional<std::string> captured_encoding{};
  /// A captured stream held a NUL byte: it is no text (stdout, stderr).
  std::pair<bool, bool> captured_binary{};
};

}  // namespace vorn
