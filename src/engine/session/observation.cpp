// The observation builder and the other answers built from a session's core.

#include "engine/session/observation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text_helpers.hpp"
#include "core/truncate_output.hpp"
#include "engine/session/session_output.hpp"
#include "engine/session/session_texts.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Rounds down, so 1.9 s gives 1. A zero or negative duration gives 0, since a negative count would
// wrap to a huge unsigned number.
std::uint64_t whole_secs(SessionClock::duration d) {
  if (d <= SessionClock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Trims the end of each line and leaves at most one LF at the end: "a  \n\n\n" becomes "a\n".
// Blank lines between other lines stay.
std::string plain_output(std::string_view output) {
  std::string out;
  bool first = true;
  std::size_t pos = 0;
  while (true) {
    const std::size_t lf = output.find('\n', pos);
    const std::string_view piece =
        output.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // The LF goes before each piece but the first, so an input ending in LF yields an empty last
    // piece and keeps that LF.
    if (!first) out += '\n';
    out += trim_end_ws(piece);
    first = false;
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  return out;
}

// The last rows.size() history lines with secret values masked, each line as the
// terminal wrapped it: a value may go on from a history line above them, or on into the
// screen's first row.
void mask_history_rows(const Terminal& t, std::vector<std::string>& rows,
                       std::span<const std::string> secrets) {
  const std::size_t h = t.history_size();
  if (secrets.empty() || t.alt_screen() || rows.size() > h) return;
  // The history index of rows[0]; rows[i] is history line first + i, which holds only while `rows`
  // is the newest part of the history.
  const std::size_t first = h - rows.size();
  for (std::size_t i = 0; i < rows.size();) {
    // Rows i to j are one line as the program wrote it, wrapped by the terminal; they are masked
    // together because a value may be split between them.
    std::size_t j = i;
    while (j + 1 < rows.size() && t.history_row_wraps(first + j)) ++j;
    std::string before, after;
    if (i == 0) {
      // Only the first group can have begun above `rows`. The walk back stops after
      // kMaxWrappedRows, which bounds the work on one very long line.
      std::size_t k = first;
      while (k > 0 && first - k < kMaxWrappedRows && t.history_row_wraps(k - 1)) --k;
      for (; k < first; ++k) before += wrapped_row_text(t.history_row(k));
    }
    // Only the last group can run on into the screen, whose first row follows the newest history
    // line, so the grid is fetched just for it.
    if (j + 1 == rows.size() && t.history_row_wraps(first + j)) {
      const ScreenGrid grid = t.grid();
      for (std::size_t r = 0; r < grid.cells.size() && r < kMaxWrappedRows; ++r) {
        after += wrapped_row_text(grid.cells[r]);
        if (r >= grid.wraps.size() || !grid.wraps[r]) break;
      }
    }
    // The neighbouring text goes in beside the rows, so that a value crossing the edge of `rows`
    // can be found whole.
    mask_wrapped_rows(std::span<std::string>(rows.data() + i, j - i + 1), secrets, before, after);
    i = j + 1;
  }
}

// The rows that scrolled off since this agent last looked (full-screen view).
std::string scrolled_rows(SessionCore& core, AgentView& view) {
  // Works out how many history lines are new to this agent, then returns them masked and moves the
  // agent's view forward. A second call with nothing scrolled in between returns an empty string.
  const std::uint64_t r = core.screen.history_size();
  std::uint64_t n = 0;
  const std::vector<std::string> t = view.recent_scrollback;
  if (r < kTerminalHistoryLines || t.empty()) {
    // Below the limit the history's length tells what is new: 50 seen and 62 now gives 12. A
    // history that shrank, say after being cleared, gives 0 instead of wrapping.
    n = r > view.scrollback_seen ? r - view.scrollback_seen : 0;
  } else {
    // At the limit the length no longer grows, so the rows remembered from the last look are
    // searched for by content.
    const std::vector<std::string> all = core.screen.scrollback_lines(r);
    // Stays so when the remembered rows are not found: they have scrolled out, and the whole
    // history counts as new.
    n = all.size();
    if (t.size() <= all.size()) {
      // Goes from the newest position back, so among repeated rows the latest match wins. With 10
      // rows and 3 remembered, a match at i = 5 leaves 10 - 5 - 3 = 2 new ones.
      for (std::size_t i = all.size() - t.size() + 1; i-- > 0;) {
        if (std::equal(t.begin(), t.end(), all.begin() + static_cast<std::ptrdiff_t>(i))) {
          n = all.size() - i - t.size();
          break;
        }
      }
    }
  }
  // At most 2000 rows are returned, the newest ones; with n = 2500 the heading reports 500
  // omitted.
  const std::uint64_t k = std::min<std::uint64_t>(n, 2000);
  std::string out;
  if (n > 0) {
    std::vector<std::string> rows = core.screen.scrollback_lines(k);
    // The last three rows are remembered before masking, because the next search compares them
    // with unmasked history; masked rows would not match.
    view.recent_scrollback.assign(rows.size() > 3 ? rows.end() - 3 : rows.begin(), rows.end());
    mask_history_rows(core.screen, rows, core.secrets);
    if (n > 2000) out = fmt::format("[{} earlier lines omitted]\n", n - 2000);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += '\n';
      out += rows[i];
    }
    // mask_history_rows leaves the rows alone on the alternate screen, so there this pass over the
    // joined text is what masks them.
    out = mask_secret_values(out, core.secrets);
  }
  // Set even when nothing was new, so a history that shrank is counted from its new length next
  // time.
  view.scrollback_seen = r;
  return out;
}

}  // namespace

// Both forms carry kConnect; what differs is whether the shell lives on in tmux, and so whether
// the hint speaks of reattaching or of a new session.
Error session_lost_error(std::string_view label, bool persistent) {
  if (persistent) {
    return Error(ErrorCode::kConnect,
                 fmt::format("session {} is detached (connection lost)", label),
                 fmt::format("its shell keeps running in tmux on the host; the next `vorn session` "
                             "call on {} reattaches",
                             label));
  }
  return Error(ErrorCode::kConnect,
               fmt::format("session {} lost its connection; its remote shell and the programs it "
                           "ran are gone",
                           label),
               "open a new session (`vorn session open HOST --persist` keeps the shell alive "
               "across disconnects)");
}

// The persistent branch reads *session.tmux without a check, so persistent() has to imply that a
// tmux name is set.
Error host_removed_error(const SessionIdentity& session) {
  const std::string& l = session.label();
  if (session.persistent()) {
    return Error(ErrorCode::kConnect,
                 fmt::format("the session's host {} was removed (`vorn host rm`); session {} is "
                             "detached",
                             session.host, l),
                 fmt::format("its shell runs on in tmux session {} on the host: save the host "
                             "again (`vorn host add {} ...`) and the next `vorn session` call on "
                             "{} reattaches it",
                             *session.tmux, session.host, l));
  }
  return Error(ErrorCode::kConnect,
               fmt::format("the session's host {} was removed (`vorn host rm`); its session ended",
                           session.host),
               fmt::format("its remote shell and the programs it ran are gone; `vorn session "
                           "list` shows the sessions left, and `vorn host add {} ...` saves the "
                           "host again should you want a session there",
                           session.host));
}

// Only kNotFound means removed. Any other failure of the lookup returns false, so a store that
// cannot be read is not reported as a removed host.
bool host_was_removed(const DataHome& home, const std::string& host) {
  auto found = HostStore(home).resolve(host);
  return !found.ok() && found.error().code == ErrorCode::kNotFound;
}

// A removed host takes precedence over a lost connection, because reattaching then needs the host
// saved again first.
Error session_lost_error(const SessionIdentity& session, const SessionCore& core) {
  if (core.host_removed) return host_removed_error(session);
  return session_lost_error(session.label(), session.persistent());
}

// Takes the message of host_removed_error without its hint, so event and error read alike. With
// `run_cut` it adds what may have become of the command.
std::string host_removed_event(const SessionIdentity& session, bool run_cut) {
  std::string text = host_removed_error(session).message;
  if (!run_cut) return text;
  return text + (session.persistent()
                     ? " while the command ran: it may still be running in tmux on the host"
                     : " while the command ran: it may have run, fully or partly");
}

// The answer turns on two things: what the stop cut short, and whether the shell outlives the
// daemon in tmux. `pattern` is used for kPattern alone.
Error session_stopped_error(const SessionIdentity& session, StopCut cut, std::string_view pattern) {
  const std::string& l = session.label();
  const std::string& host = session.host;
  const bool persistent = session.persistent();
  // Handled apart because the command did not run, so the hint can simply say to run it again.
  if (cut == StopCut::kNotTyped) {
    return Error(
        ErrorCode::kBusy,
        persistent ? fmt::format("the daemon stopped before the command was typed; it did not run, "
                                 "and session {}'s shell runs on in tmux on {}",
                                 l, host)
                   : fmt::format("the daemon stopped before the command was typed; it did not run, "
                                 "and session {} ended with the daemon",
                                 l),
        persistent
            ? fmt::format("run it again: the next `vorn session` call on {} reattaches it", l)
            : fmt::format("run it again in a new session (`vorn session open {}`)", host));
  }
  std::string message;
  switch (cut) {
    case StopCut::kPattern:
      message =
          fmt::format("the daemon stopped before pattern {} was seen", quoted_literal(pattern));
      break;
    case StopCut::kWait:
      message = "the daemon stopped before the wait came true";
      break;
    // kNotTyped has returned above; here it only completes the switch.
    case StopCut::kNotTyped:
    case StopCut::kCommand:
      message = "the daemon stopped before the command finished";
      break;
  }
  // From here the texts differ between a command that was running and a wait or expect that merely
  // watched.
  const bool command = cut == StopCut::kCommand;
  if (persistent) {
    message += command ? fmt::format("; it runs on in session {}'s tmux on {}", l, host)
                       : fmt::format("; session {}'s shell runs on in tmux on {}", l, host);
    // A running command needs just a wait after reattaching, while a cut wait or expect has to be
    // made again.
    return Error(ErrorCode::kBusy, std::move(message),
                 command
                     ? fmt::format("the next `vorn session` call on {0} reattaches it: `vorn "
                                   "session wait {0}` waits for the command to end",
                                   l)
                     : fmt::format("the next `vorn session` call on {} reattaches it; then {} "
                                   "again",
                                   l, cut == StopCut::kPattern ? "expect the pattern" : "wait"));
  }
  // Closing the channel makes sshd hang up the terminal: the shell gets SIGHUP, and the
  // command in the foreground gets one as the shell exits.
  message += fmt::format(
      "; session {} ended with the daemon: its terminal was hung up, which ends the shell and {}",
      l,
      command ? "the command, unless it ignores SIGHUP"
              : "its foreground command, unless that ignores SIGHUP");
  // The command may have done part of its work before the hangup, so the hint asks for a check on
  // the host before it is run again.
  return Error(ErrorCode::kBusy, std::move(message),
               command ? fmt::format("check on {0} what it did before running it again in a new "
                                     "session (`vorn session open {0} --persist` keeps its shell "
                                     "across daemon stops)",
                                     host)
                       : fmt::format("open a new session with `vorn session open {}` (`--persist` "
                                     "keeps its shell across daemon stops)",
                                     host));
}

// Uses the same endings as host_removed_event. Without `run_cut` no command was under way and the
// bare loss is reported.
std::string connection_lost_event(std::string_view host, std::string_view cause, bool persistent,
                                  bool run_cut) {
  std::string text = fmt::format("the connection to {} was lost ({})", host, cause);
  if (!run_cut) return text;
  return text + (persistent ? " while the command ran: it may still be running in tmux on the host"
                            : " while the command ran: it may have run, fully or partly");
}

// Builds one answer for one agent and moves that agent's view forward: events, scrolled lines, the
// last screen and hints count as seen afterwards. Calling it twice for one answer would therefore
// lose them; take_snapshot reads without this effect.
Observation observe(const SessionIdentity& session, SessionCore& core, const std::string& agent,
                    std::string output, SessionClock::duration quiet_window,
                    std::optional<std::int64_t> exit_code, bool completed,
                    SessionClock::time_point now) {
  const StateJudgement j = judge_state(core, quiet_window, now);
  // New events get rising numbers and move into a history shared by the agents. It holds at most
  // kEventHistory entries, so an agent that stays away long enough misses the oldest.
  for (std::string& text : core.events) {
    ++core.event_counter;
    if (core.event_history.size() >= kEventHistory) core.event_history.pop_front();
    core.event_history.emplace_back(core.event_counter, std::move(text));
  }
  // The texts were moved out above; clearing drops the emptied strings so that they are not
  // numbered again next time.
  core.events.clear();
  AgentView& view = agent_view(core, agent);
  Observation o;
  for (const auto& [id, text] : core.event_history) {
    // Each agent has its own mark: with last_event_id 4 and events 3 to 6 in the history it gets 5
    // and 6.
    if (id > view.last_event_id) o.events.push_back(text);
  }
  view.last_event_id = core.event_counter;

  // A program's screen counts only while the session runs, waits or is quiet. In the other states
  // a screen left behind is not shown as live.
  const bool full_screen = core.full_screen() && (j.state == SessionState::kRunning ||
                                                  j.state == SessionState::kWaitingInput ||
                                                  j.state == SessionState::kQuiet);
  o.alt_screen = full_screen;
  o.state = j.state;
  // With `completed` the caller's output is kept even if the screen is still full-screen;
  // otherwise it is replaced by the lines that scrolled off.
  if (full_screen && !completed) {
    output = scrolled_rows(core, view);
    const std::string screen = session_screen_text(core);
    o.busy = std::any_of(core.busy_patterns.begin(), core.busy_patterns.end(),
                         [&](const Regex& r) { return r.is_match(screen); });
    // Compared with what this agent saw last, not with any other agent's view. An unchanged screen
    // is flagged and left out of the answer.
    o.screen_unchanged = view.last_screen && *view.last_screen == screen;
    view.last_screen = screen;
    if (!o.screen_unchanged) {
      transcript_note(core, fmt::format("screen\n{}\n\xEE\x80\x8Fscreen-end", screen));
      o.screen = screen;
    }
    // A screen changed less than 400 ms ago still counts as running. The first test covers a
    // change stamped at or after `now`.
    const bool recently_changed =
        now <= core.screen_changed_at || now - core.screen_changed_at < 400ms;
    if (o.busy || recently_changed) o.state = SessionState::kRunning;
  } else {
    // Forgotten outside the full-screen view, so that the next full-screen program's first screen
    // is sent whole.
    view.last_screen.reset();
    output = plain_output(output);
    o.prompt = j.prompt;
  }
  const DataHome* home = session.home ? &*session.home : nullptr;
  // The secrets go along because the full output may be written to a file as well as cut for the
  // answer.
  Truncated cut = truncate_output(output, session.output_limit, home,
                                  fmt::format("{}-{}", session.host, session.id), core.secrets);
  o.output = std::move(cut.text);
  o.truncated_output_path = std::move(cut.full_output_path);

  // The key names the kind of hint and decides whether this agent has had it already; the text may
  // differ from call to call.
  std::optional<std::pair<std::string, std::string>> hint;  // key, text
  const std::string& label = session.label();
  if (full_screen) {
    hint.emplace(
        "tui", fmt::format("full-screen program: `output` = lines that scrolled off, then the live "
                           "screen. Type with `session send {} 'text' --enter`, keys with "
                           "`--keys`; `--until REGEX` / `--stable 2s` wait for the result; quit "
                           "the program before the next `session run`",
                           label));
  } else if (o.state == SessionState::kWaitingInput && o.prompt == PromptKind::kPassword) {
    hint.emplace("password",
                 "password requested and nothing auto-filled it (sudo prompts are filled when a "
                 "password is stored). Ask the user, or store it (`vorn secret set NAME`) and "
                 "reopen with `--respond 'REGEX=>{secret:NAME}'`");
  } else if (o.state == SessionState::kWaitingInput && o.prompt == PromptKind::kPager) {
    hint.emplace("pager", "pager active: `--keys q` quits, `--keys space` pages");
  } else if (o.state == SessionState::kQuiet && !o.prompt && core.pending_run) {
    // Needs a pending run and no recognized prompt. The seconds count from the last output,
    // rounded down.
    hint.emplace("quiet", fmt::format("no new output for {}s and no recognizable prompt: still "
                                      "working, or waiting at an unusual prompt. `session read` "
                                      "polls, `--keys ctrl-c` interrupts",
                                      whole_secs(now - core.last_output_at)));
  } else if (o.state == SessionState::kDisconnected) {
    // Takes just the hint of the error a later call would give, so both advise the same.
    hint.emplace("disconnected", session_lost_error(session, core).hint.value_or(""));
  }
  // insert() reports false for a key shown before, so each kind of hint reaches an agent once per
  // view.
  if (hint && view.hints_shown.insert(hint->first).second) o.hint = std::move(hint->second);

  o.current_line = mask_secret_values(trim_end_ws(j.line), core.secrets);
  o.session = label;
  // The strongest evidence comes first: a known exit status, then the full-screen signs, then the
  // shell's mark, and last the guesses from activity or a prompt's look.
  if (completed && exit_code) {
    o.state_basis = "exit_status_or_shell_marker";
  } else if (full_screen) {
    o.state_basis = o.busy ? "tui_busy_indicator" : "screen_stability_heuristic";
  } else if (core.idle_at_mark()) {
    o.state_basis = "shell_marker";
  } else if (!o.prompt) {
    o.state_basis = "output_activity";
  } else {
    o.state_basis = "prompt_heuristic";
  }
  // Completed without an exit code is possible, and then it is not verified.
  o.completion_verified = completed && exit_code.has_value();
  // A run is unfinished while its end marker has not come and the channel is still open.
  o.unfinished = !completed && !core.closed && core.pending_run && !core.pending_run->end;
  o.completed = completed;
  o.exit_code = exit_code;
  return o;
}

// Belongs after observe, whose fields it overwrites. An exit code already found stays; the status
// of the ssh channel fills in only when the shell has closed without one.
void apply_shell_exit(const SessionCore& core, Observation& o) {
  if (o.exit_code || !core.closed || !core.exit_status) return;
  o.exit_code = *core.exit_status;
  o.completed = o.completion_verified = true;
  o.state_basis = "ssh_exit_status";
}

// No value means that a run line may be typed. The order matters, as the first matching refusal is
// the one the user reads.
std::optional<Refusal> session_run_guard(const SessionIdentity& session, const SessionCore& core,
                                         SessionState state, std::optional<PromptKind> prompt,
                                         bool run_pending) {
  const std::string& l = session.label();
  const bool waiting = state == SessionState::kWaitingInput;
  // Comes before the prompt checks, because a run line typed here would go to the program as
  // keystrokes.
  if (core.full_screen()) {
    return Refusal{"a full-screen program is running, not the shell",
                   fmt::format("drive it with `session send {0}`; quit it first (/exit, q, F10; "
                               "or ctrl-c, repeated while it says 'press again'); if it has ended "
                               "and left its screen behind, `session send {0} reset --enter` "
                               "resets the terminal",
                               l)};
  }
  if (waiting && prompt == PromptKind::kRepl) {
    return Refusal{"the session is at a REPL prompt, not the shell",
                   fmt::format("send REPL lines with `session send {} 'LINE' --enter`; leave the "
                               "REPL (exit()/quit/ctrl-d) before `session run`",
                               l)};
  }
  // Before any prompt mark has been seen, a prompt that merely looks right is accepted. Once
  // prompt_seen is set, the same prompt falls through to the next check and is refused.
  if (waiting && (prompt == PromptKind::kShell || prompt == PromptKind::kInput) && !run_pending &&
      !core.prompt_seen) {
    return std::nullopt;
  }
  if (waiting && prompt) {
    return Refusal{fmt::format("the session is waiting for input (prompt={})", wire_name(*prompt)),
                   fmt::format("answer with `session send {0} 'TEXT' --enter`, or `session send "
                               "{0} --keys ctrl-c` to interrupt",
                               l)};
  }
  // Reached when no prompt was recognized, so the earlier command is taken to be still at work.
  if (run_pending) {
    return Refusal{"previous command has not finished",
                   fmt::format("`session wait {0}` waits for it (and returns its exit code), "
                               "`session send {0} --keys ctrl-c` interrupts",
                               l)};
  }
  // idle_at_mark() is not asked here: with prompt_seen set and no run pending the answer is a
  // refusal, so a caller has to settle the idle case beforehand.
  if (core.prompt_seen) {
    return Refusal{
        "a command started with `session send` is still running (the shell prompt is not back)",
        fmt::format("`session wait {0}` waits for the prompt and returns the exit code; `session "
                    "send {0} --keys ctrl-c` interrupts",
                    l)};
  }
  return std::nullopt;
}

// Replaces any hint that observe had set. `until` is looked at before `gone`, then the busy flag,
// and the unsettled screen is what remains.
void mark_wait_timed_out(const SessionIdentity& session, Observation& observation,
                         const WaitSpec& wait, std::chrono::milliseconds limit) {
  observation.timed_out = true;
  std::string reason;
  if (wait.until) {
    reason = quoted_literal(*wait.until) + " did not appear";
  } else if (wait.gone) {
    reason = quoted_literal(*wait.gone) + " did not disappear";
  } else if (observation.busy) {
    reason = "the program is still busy";
  } else {
    reason = "the screen did not settle";
  }
  // Whole seconds, rounded down: a limit of 1500 ms reads as 1s.
  observation.hint = fmt::format("{} within {}s (exit 124). `session wait {}` keeps waiting",
                                 reason, limit.count() / 1000, session.label());
}

// Reads a const core and touches no agent's view, so what observe later reports as new is
// unaffected.
ScreenSnapshot take_snapshot(const SessionIdentity& session, const SessionCore& core,
                             SessionClock::time_point now) {
  ScreenSnapshot s;
  s.session = session.label();
  s.rows = core.screen.rows();
  s.cols = core.screen.cols();
  s.cursor_row = core.screen.cursor_row();
  s.cursor_col = core.screen.cursor_col();
  const StateJudgement j = judge_state(core, 300ms, now);
  s.state = j.state;
  s.prompt = j.prompt;
  // Both the secrets and the lines still being echoed are passed on, so the snapshot can mask the
  // first and leave out the second.
  s.screen = snapshot_screen_text(core.screen.grid(), core.secrets, core.own_in_flight());
  s.alt_screen = core.full_screen();
  return s;
}

SessionInfo session_info(const SessionIdentity& session, const SessionCore& core,
                         std::uint16_t cols, std::uint16_t rows, std::string last,
                         bool connection_closed, SessionClock::time_point now) {
  // At a mark the shell has said that it is idle, so no quiet time is needed; otherwise 300 ms
  // without output are asked for before the state is judged.
  const SessionClock::duration window =
      core.idle_at_mark() ? SessionClock::duration::zero() : SessionClock::duration(300ms);
  const StateJudgement j = judge_state(core, window, now);
  SessionInfo info;
  info.id = session.id;
  info.name = session.name;
  info.host = session.host;
  info.created_at = session.created_at;
  info.idle_secs = whole_secs(now - core.last_used_at);
  info.state = j.state;
  // The connection may be gone before the core is marked closed; the session then shows as
  // disconnected. A shell known to have exited keeps that state.
  if (j.state != SessionState::kExited && !core.closed && connection_closed) {
    info.state = SessionState::kDisconnected;
  }
  info.cols = cols;
  info.rows = rows;
  info.transcript = session.transcript_path;
  // run_in_flight() has to imply that pending_run is set, since it is read without a check.
  if (core.run_in_flight()) info.pending_run = core.pending_run->id;
  info.last = std::move(last);
  info.cmd = core.run_command;
  // Tests info.state, not j.state, so a session just turned to disconnected shows no prompt.
  if (info.state == SessionState::kWaitingInput && !core.full_screen()) info.prompt = j.prompt;
  info.owner = session.owner;
  info.persistent = session.persistent();
  info.transcript_error = transcript_loss(core);
  return info;
}

// Describes input for the record without giving away what should stay hidden. The checks run from
// the most to the least sensitive, so a paste at a password prompt is reported as withheld.
std::string describe_input(const SessionCore& core, const std::optional<std::string>& text,
                           bool paste, const std::optional<std::string>& keys, bool enter,
                           SessionClock::time_point now, bool not_echoed) {
  const StateJudgement j = judge_state(core, SessionClock::duration::zero(), now);
  std::string out;
  if (text) {
    if (j.prompt == PromptKind::kPassword && !core.full_screen()) {
      out = fmt::format("[{} chars withheld: password prompt]", char_count(*text));
    } else if (not_echoed && !paste) {
      out = fmt::format("[{} chars withheld: not echoed]", char_count(*text));
    } else if (paste) {
      // Counts LFs, plus one for a last line without its own: "a\nb" and "a\nb\n" both give 2, and
      // an empty paste gives 1.
      std::size_t lines = static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
      if (text->empty() || text->back() != '\n') ++lines;
      out = fmt::format("[paste: {} chars, {} lines]", char_count(*text),
                        std::max<std::size_t>(lines, 1));
    } else {
      out = mask_secret_values(*text, core.secrets);
    }
  }
  // Starts with a blank to stand after the text; the final trim removes it when there is no text.
  if (keys) out += fmt::format(" [keys:{}]", *keys);
  if (enter) out += " [enter]";
  return trim_ws(out);
}

// Needs no session state because it gives sizes, key names and the enter flag, but none of the
// text itself.
std::string input_size_label(const std::optional<std::string>& text, bool paste,
                             const std::optional<std::string>& keys, bool enter) {
  std::string out;
  if (text) out = fmt::format("[{}{} chars]", paste ? "paste: " : "", char_count(*text));
  if (keys) out += fmt::format(" [keys:{}]", *keys);
  if (enter) out += " [enter]";
  return trim_ws(out);
}

std::string transcript_file_name(std::string_view id, const std::optional<std::string>& name) {
  // One character outside this set, such as '/', drops the name altogether, so it cannot add a
  // directory to the path. Id 7 with the name web.1 gives 7-web.1.log, with a/b it gives 7.log.
  const bool plain = name && std::all_of(name->begin(), name->end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
                     });
  return plain ? fmt::format("{}-{}.log", id, *name) : fmt::format("{}.log", id);
}

}  // namespace vorn
