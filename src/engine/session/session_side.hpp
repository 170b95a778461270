#pragma once
// Commands a session runs beside its shell, each on a channel of its own on the
// session's connection: the shell probe, tmux's new-session, kill and has-session, and
// the probe that captures a tmux pane and attaches a control-mode client to it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/ipc/session_records.hpp"
#include "core/result.hpp"
#include "engine/session/tmux_texts.hpp"
#include "engine/ssh/channel.hpp"

namespace vorn {

struct SshConn;

struct SideResult {
  std::string output{};  // standard output, invalid UTF-8 replaced
  std::optional<std::uint32_t> exit_status{};
  // The connection the command ran on: the caller's, or another of its host's when
  // the channel open walked on (the pool's replacement of a stalled connection).
  std::shared_ptr<SshConn> conn{};
};

/// Runs one command on a fresh channel within `limit`: TIMEOUT "remote command timed
/// out: {command}" when it does not end in time. A pooled connection that leaves the
/// open unanswered is given up in time for the command to run on a fresh one; a limit
/// that runs out before the command went out is step_not_sent_in_time, which names
/// no script.
asio::awaitable<Result<SideResult>> run_side_command(std::shared_ptr<SshConn> connection,
                                                     std::string command,
                                                     std::chrono::milliseconds limit);

/// The connection a session goes on with after a step that ran on `ran_on`: `current`
/// while it lives, else `ran_on` (a stalled connection is replaced under the step).
std::shared_ptr<SshConn> connection_after(std::shared_ptr<SshConn> current,
                                          std::shared_ptr<SshConn> ran_on);

/// Whether tmux's own words say the session (or its server) does not exist.
bool tmux_says_gone(std::string_view output);

/// The rest of the first line that begins with `key`, trimmed; empty when none.
std::string probe_value(std::string_view output, std::string_view key);

/// tmux's major and minor version from "tmux 3.3a" (none when unreadable).
std::optional<std::pair<int, int>> tmux_version(std::string_view text);

struct TmuxProbe {
  std::optional<std::string> initial_output{};
  std::optional<PaneHistory> history{};  // what the pane printed since the last input
  Channel channel;
  std::shared_ptr<SshConn> conn{};  // what the session goes on with (connection_after)
  bool at_shell = false;
};

/// Detaches control clients of the record's tmux session, captures its pane, learns
/// what runs in it and attaches a new control client. NOT_FOUND only when tmux says the
/// session or its server is gone; any other failure is REMOTE (or the channel's error).
asio::awaitable<Result<TmuxProbe>> probe_tmux_session(std::shared_ptr<SshConn> connection,
                                                      PersistRec record);

}  // namespace vorn
