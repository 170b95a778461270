#pragma once
// One live interactive session: a shell on a PTY channel, or (persistent) a tmux
// session on the host driven through a control-mode client. The reader task feeds the
// channel's output to the core and wakes the waiting requests; the request operations
// type into the shell and wait on the core.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/notifier.hpp"
#include "core/ipc/session_records.hpp"
#include "core/result.hpp"
#include "engine/session/observation.hpp"
#include "engine/session/session_core.hpp"
#include "engine/session/tmux_texts.hpp"

namespace vorn {

class Channel;
class LimitWatch;
class OperationLive;
struct SshConn;
struct AutofillResponder;

/// What `open` and the reattach path hand to the session's set-up.
struct SessionSetup {
  SessionIdentity identity{};
  std::optional<PersistRec> persist{};
  std::optional<std::string> encoding{};
  std::vector<std::string> busy_patterns{};
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool no_autofill = false;
  std::optional<std::string> initial_output{};  // tmux pane replay, screen only
  std::optional<bool> at_shell{};               // reattach: the pane runs a shell
  std::optional<PaneHistory> history{};  // reattach: what the pane printed since the last input
  /// Reattach in the same daemon: what the session it replaces withheld, masked in the
  /// pane's read-back as in what comes after (taken over and wiped by spawn).
  std::vector<std::string> withheld{};
};

/// What a send types as the request gave it, for the records that name it (the list,
/// the transcript, the busy message of another caller).
struct SendNote {
  std::optional<std::string> text{};
  bool paste = false;
  std::optional<std::string> keys{};
  bool enter = false;
};

/// Who holds a session's use permit, for the BUSY message of the next caller.
struct UseHolder {
  std::string agent{};
  std::string label{};
  SessionClock::time_point since{};
};

/// Expect's answer: the observation and, when the pattern matched, its groups.
struct ExpectResult {
  Observation observation{};
  std::optional<std::vector<std::optional<std::string>>> groups{};
};

class ShellSession : public std::enable_shared_from_this<ShellSession> {
 public:
  using Duration = std::chrono::milliseconds;

  /// Builds the session over an open shell channel and starts its reader task.
  /// Responder and busy patterns that do not compile: USAGE "invalid regex: ...".
  static asio::awaitable<Result<std::shared_ptr<ShellSession>>> spawn(
      SessionSetup setup, std::vector<AutofillResponder> responders,
      std::vector<std::string> secrets, std::optional<std::string> sudo_password,
      std::shared_ptr<SshConn> connection, Channel channel);

  ShellSession(SessionIdentity identity, std::optional<PersistRec> persist,
               std::unique_ptr<SessionCore> core, std::shared_ptr<SshConn> connection,
               std::shared_ptr<Channel> channel, std::uint16_t cols, std::uint16_t rows);
  ~ShellSession();

  const SessionIdentity& identity() const { return identity_; }
  const std::string& id() const { return identity_.id; }
  const std::optional<std::string>& name() const { return identity_.name; }
  const std::optional<PersistRec>& persist_rec() const { return persist_; }
  const std::shared_ptr<SshConn>& connection() const { return connection_; }

  /// The core under its lock; never held across a co_await.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(core_mutex_); }
  SessionCore& core() { return *core_; }
  const SessionCore& core() const { return *core_; }
  ChangeSignal& changed() { return changed_; }

  // Bookkeeping (each takes the locks it needs; none may be called with the core locked).
  SessionInfo info() const;
  /// What the transcript lacks or cannot take now; none when it holds the whole session.
  std::optional<std::string> transcript_loss() const;
  /// Tries again to write what the transcript's file refused.
  void write_waiting_transcript();
  bool is_closed() const;
  bool is_gone() const;
  void touch();
  SessionClock::duration idle_for() const;
  void set_last_command(std::string_view text);
  void note_line_break(std::string_view text);
  bool app_cursor_mode() const;
  std::string encode_input(std::string_view text) const;
  std::string encode_paste(std::string_view text) const;
  bool run_in_flight() const;
  /// The stopping daemon has begun to end the session (end_with_daemon).
  bool stopped_by_daemon() const;
  Result<void> check_usable() const;
  ScreenSnapshot snapshot() const;
  void push_event(std::string text);

  // Input.
  /// A persistent session's `control` lines (tmux commands) go first, in the same write.
  asio::awaitable<Result<void>> write_encoded(std::string bytes, std::string control = {});
  asio::awaitable<Result<void>> send_text(std::string text);

  // Requests.
  asio::awaitable<Result<SemaphorePermit>> acquire_use(Duration timeout, std::string agent,
                                                       std::string command);
  asio::awaitable<Result<Observation>> run(Duration timeout, std::string agent,
                                           std::string command);
  /// Types the chunks, one every 150 ms, while the caller is there (`caller_gone` not
  /// cancelled) and within `timeout`; what is left when either ends is not typed.
  asio::awaitable<Result<Observation>> send(Duration wait, Duration timeout, std::string agent,
                                            std::vector<std::string> chunks, WaitSpec condition,
                                            std::optional<std::string> if_prompt, SendNote note,
                                            std::shared_ptr<OperationLive> caller_gone = {});
  asio::awaitable<Result<Observation>> read(Duration wait, Duration timeout, std::string agent,
                                            WaitSpec condition);
  asio::awaitable<Result<ExpectResult>> expect(Duration timeout, std::string agent,
                                               std::string pattern);
  asio::awaitable<Result<void>> resize(std::uint16_t cols, std::uint16_t rows);

  // Ends.
  asio::awaitable<void> close();
  asio::awaitable<void> detach();
  /// The stopping daemon's end: a plain session closes (its shell ends), a persistent one
  /// detaches (tmux keeps its shell). The requests it cuts short answer that the daemon
  /// stopped and what became of their command.
  asio::awaitable<void> end_with_daemon();
  /// For tests that hold the host's side: called once a detach has told the control
  /// client to go, before it waits for the client to end.
  void set_detach_sent_hook(std::function<void()> hook) { detach_sent_hook_ = std::move(hook); }

  // Waits shared by the requests.
  /// With `until_prompt`, also ends as soon as the shell is back at a marked prompt and
  /// has drawn it (prompt_drawn).
  asio::awaitable<void> wait_settle(Duration quiet, Duration longest, std::uint64_t mark,
                                    bool wait_for_output, bool until_prompt = false);
  /// The answer of the `session run` in flight; BUSY "the daemon stopped ..." when the
  /// daemon's stop ended the session before the command's end came.
  asio::awaitable<Result<Observation>> await_run(Duration budget, SessionClock::time_point start,
                                                 std::string agent);
  /// How a condition wait ended.
  enum class WaitEnd { kMet, kTimedOut, kSessionEnded };
  asio::awaitable<Result<WaitEnd>> wait_condition(Duration timeout, const WaitSpec& condition,
                                                  std::uint64_t mark, bool require_change);

 private:
  friend struct SessionReader;
  asio::awaitable<Result<Observation>> wait_prompt_return(Duration timeout, std::string agent);
  /// Sleeps 150 ms between two inputs of a send, or until its caller has gone.
  asio::awaitable<void> pause_unless_gone(const std::shared_ptr<OperationLive>& gone);
  /// After a sent line, while the cursor's line looks like a shell prompt that no prompt
  /// mark announced (a shell the line started: bash, sudo -i): waits until the output has
  /// been quiet for the second the judgement asks of such a prompt, or until `deadline`.
  asio::awaitable<void> settle_unmarked_prompt(SessionClock::time_point deadline);
  /// Sleeps until the core changes after `seen` or `d` passes.
  asio::awaitable<void> sleep_or_change(std::uint64_t seen, SessionClock::duration d);
  /// After the channel was closed: waits (a bounded time) for the reader to end.
  asio::awaitable<void> wait_reader_done();
  /// At the end of a wait's own time limit, when the connection stalled under it: gives
  /// the connection up and lets the reader end the session, which then tells among its
  /// events that the connection was lost and why.
  asio::awaitable<void> end_if_stalled(LimitWatch& limit);

  const SessionIdentity identity_;
  const std::optional<PersistRec> persist_;
  mutable std::mutex core_mutex_;  // guards *core_; held for one look, never across a co_await
  std::unique_ptr<SessionCore> core_;
  ChangeSignal changed_;
  Notifier reader_done_;  // fired when the reader task has ended
  std::shared_ptr<SshConn> connection_;
  std::shared_ptr<Channel> channel_;
  AsyncMutex write_mutex_;  // one input write at a time, so chunks never interleave
  AsyncSemaphore use_{1};
  mutable std::mutex holder_mutex_;
  std::optional<UseHolder> holder_;
  mutable std::mutex last_mutex_;
  std::string last_command_;
  mutable std::mutex size_mutex_;
  std::uint16_t cols_;
  std::uint16_t rows_;
  std::function<void()> detach_sent_hook_;
};

}  // namespace vorn
