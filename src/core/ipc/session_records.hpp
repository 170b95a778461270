#pragma once
// The records of interactive sessions: the open request, the wait condition of
// send and read, the listing row, the screen snapshot, the observation handed
// back after a session request, and the record of a persistent session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/config_record.hpp"
#include "core/ipc/wire_enums.hpp"

namespace vorn {

/// The params of `session_open`.
struct OpenParams {
  std::string host{};
  std::optional<std::string> name{};
  std::optional<std::uint16_t> cols{};
  std::optional<std::uint16_t> rows{};
  std::vector<ResponderRule> responders{};
  std::optional<std::string> encoding{};
  std::optional<std::string> term{};
  bool no_autofill = false;
  std::vector<std::string> busy_patterns{};
  bool persist = false;
  std::optional<std::string> agent{};

  bool operator==(const OpenParams&) const = default;
};

/// What `session_send` and `session_read` wait for; nothing set: no condition.
struct WaitSpec {
  std::optional<std::string> until{};  // regular expression that must appear
  std::optional<std::string> gone{};   // regular expression that must disappear
  std::optional<std::uint64_t> stable_ms{};
  bool run_end = false;

  bool operator==(const WaitSpec&) const = default;
};

/// One row of the session list. `last`, `cmd` and `owner` are left out of the
/// JSON when empty; `name` and `pending_run` when absent.
struct SessionInfo {
  std::string id{};
  std::optional<std::string> name{};
  std::string host{};
  std::string created_at{};
  std::uint64_t idle_secs = 0;
  SessionState state = SessionState::kRunning;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string transcript{};  // path of the transcript file
  std::optional<std::string> pending_run{};
  std::string last{};
  std::string cmd{};
  std::optional<PromptKind> prompt{};
  std::string owner{};
  bool persistent = false;
  /// What the transcript lacks or cannot take now (its file refused writes); absent when
  /// it holds the whole session.
  std::optional<std::string> transcript_error{};

  bool operator==(const SessionInfo&) const = default;
};

/// The visible screen of a session (rows before cols, unlike SessionInfo).
struct ScreenSnapshot {
  std::string session{};
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t cursor_row = 0;
  std::uint16_t cursor_col = 0;
  bool alt_screen = false;
  SessionState state = SessionState::kRunning;
  std::optional<PromptKind> prompt{};
  std::string screen{};

  bool operator==(const ScreenSnapshot&) const = default;
};

/// What the engine saw of a session after a session request.
struct Observation {
  std::string session{};
  std::string output{};
  SessionState state = SessionState::kRunning;
  std::string state_basis{};
  bool completion_verified = false;
  std::optional<PromptKind> prompt{};
  std::string current_line{};
  std::optional<std::int64_t> exit_code{};
  bool completed = false;
  std::vector<std::string> events{};
  bool alt_screen = false;
  std::optional<std::string> screen{};
  bool screen_unchanged = false;
  bool busy = false;
  bool timed_out = false;
  bool unfinished = false;
  std::optional<std::string> hint{};
  std::optional<std::string> truncated_output_path{};

  bool operator==(const Observation&) const = default;
};

/// One persistent session in `persistent.json`.
struct PersistRec {
  std::string id{};
  std::optional<std::string> name{};
  std::string host{};
  std::string tmux{};
  std::string owner{};
  std::string created_at{};
  std::string transcript{};
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> encoding{};
  bool no_autofill = false;

  bool operator==(const PersistRec&) const = default;
};

}  // namespace vorn
