#pragma once
// Opening an interactive session: the host probe, the shell on a PTY channel or the
// tmux session with its control client, the reader, and the prompt hook.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/home.hpp"
#include "core/ipc/session_records.hpp"
#include "core/result.hpp"

namespace vorn {

class ShellSession;
struct SessionAutofill;
struct SshConn;

struct OpenContext {
  DataHome home;
  std::string owner;
  std::uint64_t max_output = 0;
  std::uint16_t session_cols = 200;
  std::uint16_t session_rows = 50;
  /// The home's list of persistent sessions is damaged: a tmux session of the name this
  /// open asks for, which the list no longer names, may be one it lost. It is taken back
  /// (attached as a reattach attaches) instead of refused.
  bool adopt_lost = false;
  /// For tests that hold the order: awaited once the shell is open, before the first
  /// line is typed into it.
  std::function<asio::awaitable<void>(ShellSession&)> before_first_line;
};

struct OpenedSession {
  std::shared_ptr<ShellSession> session;
  bool adopted = false;  // a tmux session that ran already was taken back
  /// A plain shell that refused the first line typed into it (one that ended as it
  /// started, most often): the caller's first read tells which.
  std::optional<Error> unsent;
};

/// The hint for a login shell on `host` that ended as the session opened: an `exit` in
/// its start-up files.
std::string shell_ended_at_open_hint(std::string_view host);

/// The open session (not yet in the table; a persistent one's record not yet written).
asio::awaitable<Result<OpenedSession>> open_shell_session(OpenParams params, OpenContext context,
                                                          SessionAutofill autofill,
                                                          std::shared_ptr<SshConn> connection);

}  // namespace vorn
