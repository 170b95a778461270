#pragma once
// What a session request answers, built from the core under its lock: the observation
// for one agent, the run guard's refusal, the timed-out wait, the screen snapshot, the
// list row and the input description. Time is an argument.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/home.hpp"
#include "core/ipc/session_records.hpp"
#include "engine/session/session_core.hpp"

namespace vorn {

/// The fixed facts of a session that its answers name.
struct SessionIdentity {
  std::string id{};
  std::optional<std::string> name{};
  std::string host{};
  std::string created_at{};
  std::string owner{};
  std::string transcript_path{};
  std::optional<std::string> tmux{};  // present exactly for a persistent session
  std::optional<DataHome> home{};     // where over-long output is saved
  std::uint64_t output_limit = 0;

  /// The name when there is one, else the id.
  const std::string& label() const { return name ? *name : id; }
  bool persistent() const { return tmux.has_value(); }
};

/// CONNECT: a detached persistent session, or a plain one whose connection dropped.
Error session_lost_error(std::string_view label, bool persistent);
/// CONNECT for a session whose host was removed from the saved hosts (`host rm` drops its
/// connection): says so, and what became of the shell, instead of blaming the connection.
Error host_removed_error(const SessionIdentity& session);
/// Whether `host` (a session's host as it was given) no longer names a host: removed from
/// the saved hosts, and no other name of it (an OpenSSH configuration host) left.
bool host_was_removed(const DataHome& home, const std::string& host);
/// host_removed_error when the core says its host was removed, else session_lost_error.
Error session_lost_error(const SessionIdentity& session, const SessionCore& core);

/// What a request on a session was waiting for when the daemon's stop ended the session.
enum class StopCut {
  kNotTyped,  // a `session run` still waiting for its turn: its command was never typed
  kCommand,   // a command's end: a `session run`, or a line typed with `session send`
  kPattern,   // `session expect`'s pattern
  kWait,      // a `session wait` or `read` condition (--until, --gone, --stable)
};

/// BUSY "the daemon stopped before ...": the answer of a request whose wait the daemon's
/// stop cut short, saying what became of the shell and its command (a plain session's
/// shell is hung up, a persistent one runs on in tmux) and what to do next. The request's
/// audit keeps it as the request's own answer. `pattern`: expect's, for kPattern.
Error session_stopped_error(const SessionIdentity& session, StopCut cut,
                            std::string_view pattern = {});

/// The event of a session whose connection to `host` ended (`cause`, the connection's
/// account of it), saying what became of a `session run` command cut off by it
/// (`run_cut`): it may have run, or, kept by tmux, may still be running there.
std::string connection_lost_event(std::string_view host, std::string_view cause, bool persistent,
                                  bool run_cut);
/// The event of a session whose connection ended because its host was removed.
std::string host_removed_event(const SessionIdentity& session, bool run_cut);

/// The observation of `agent`: judged state, the agent's new events, plain output or
/// the full-screen view, shortened output, one hint of each kind per agent.
Observation observe(const SessionIdentity& session, SessionCore& core, const std::string& agent,
                    std::string output, SessionClock::duration quiet_window,
                    std::optional<std::int64_t> exit_code, bool completed,
                    SessionClock::time_point now);

struct Refusal {
  std::string message{};
  std::string hint{};
};

/// A shell that ended with a known status gives the observation its exit code
/// ("ssh_exit_status") when it has none.
void apply_shell_exit(const SessionCore& core, Observation& observation);

/// Whether `session run` may type now; a refusal becomes BUSY.
std::optional<Refusal> session_run_guard(const SessionIdentity& session, const SessionCore& core,
                                         SessionState state, std::optional<PromptKind> prompt,
                                         bool run_pending);

/// Marks a wait that did not come true within `limit` and says what was awaited.
void mark_wait_timed_out(const SessionIdentity& session, Observation& observation,
                         const WaitSpec& wait, std::chrono::milliseconds limit);

/// The screen as it is now; changes nothing.
ScreenSnapshot take_snapshot(const SessionIdentity& session, const SessionCore& core,
                             SessionClock::time_point now);

/// The list row. `connection_closed`: the session's SSH connection has ended.
SessionInfo session_info(const SessionIdentity& session, const SessionCore& core,
                         std::uint16_t cols, std::uint16_t rows, std::string last,
                         bool connection_closed, SessionClock::time_point now);

/// What a send typed, for the list and the transcript: withheld at a password prompt
/// (and, with `not_echoed`, wherever the host did not echo it), sized for a paste,
/// secrets masked otherwise, then " [keys:...]" and " [enter]".
std::string describe_input(const SessionCore& core, const std::optional<std::string>& text,
                           bool paste, const std::optional<std::string>& keys, bool enter,
                           SessionClock::time_point now, bool not_echoed = false);

/// What a send types, by its size only: for the records that name it before the host
/// has shown whether it echoes the text.
std::string input_size_label(const std::optional<std::string>& text, bool paste,
                             const std::optional<std::string>& keys, bool enter);

/// "{id}-{name}.log" for a name of ASCII letters, digits, '-', '_' and '.', else
/// "{id}.log".
std::string transcript_file_name(std::string_view id, const std::optional<std::string>& name);

}  // namespace vorn
