// The waits the session requests share. Every loop takes the change count before it
// looks at the core, so output that lands between the look and the sleep wakes it; the
// core's lock is held for one look and never across a sleep.

#include <algorithm>

#include <fmt/format.h>

#include "core/async/race_impl.hpp"
#include "core/async/sleep.hpp"
#include "core/terminal_text.hpp"
#include "core/utf8.hpp"
#include "engine/exec/operation_live.hpp"
#include "engine/session/session_output.hpp"
#include "engine/session/session_texts.hpp"
#include "engine/session/shell_session.hpp"
#include "engine/ssh/silence_watch.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Zero when `t` lies after `now`: some callers read the clock before they take the core's lock,
// and output may be stamped in between.
SessionClock::duration since(SessionClock::time_point now, SessionClock::time_point t) {
  return now > t ? now - t : SessionClock::duration::zero();
}

}  // namespace

// Does not say which side ended the sleep, so callers look at the core again either way. A zero or
// negative `d` returns without suspending.
asio::awaitable<void> ShellSession::sleep_or_change(std::uint64_t seen, SessionClock::duration d) {
  if (d <= SessionClock::duration::zero()) co_return;
  auto changing = changed_.wait_change(seen);
  auto waiting = sleep_for(d);
  auto raced = race(std::move(changing), std::move(waiting));
  (void)co_await std::move(raced);
}

// Pauses 150 ms, or less when `gone` is cancelled first. It returns nothing in both cases, so a
// caller that must stop has to check for that itself.
asio::awaitable<void> ShellSession::pause_unless_gone(const std::shared_ptr<OperationLive>& gone) {
  if (!gone) {
    co_await sleep_for(150ms);
    co_return;
  }
  auto pausing = sleep_for(150ms);
  auto leaving = wait_exec_cancel(gone);
  auto raced = race(std::move(pausing), std::move(leaving));
  (void)co_await std::move(raced);
}

// Waits until a shell prompt that carries no mark has been quiet for kUnmarkedPromptQuiet, or
// until `deadline`. Output that arrives meanwhile moves `last_output_at`, so the quiet time is
// counted anew on the next turn.
asio::awaitable<void> ShellSession::settle_unmarked_prompt(SessionClock::time_point deadline) {
  while (true) {
    const std::uint64_t seen = changed_.generation();
    SessionClock::duration left{};
    const auto now = SessionClock::now();
    {
      auto guard = lock();
      const SessionCore& c = *core_;
      // Any one of these makes the wait pointless: the session is over, a program owns the screen,
      // a run is pending whose end is tracked elsewhere, or the last line is no shell prompt.
      if (c.closed || c.detached || c.full_screen() || !c.prompt_seen || !c.line_typed ||
          c.pending_run || classify_prompt_line(c) != PromptKind::kShell) {
        co_return;
      }
      const auto quiet = since(now, c.last_output_at);
      if (quiet >= kUnmarkedPromptQuiet) co_return;
      left = kUnmarkedPromptQuiet - quiet;
    }
    if (now >= deadline) co_return;
    co_await sleep_or_change(seen, std::min(left, deadline - now));
  }
}

asio::awaitable<void> ShellSession::end_if_stalled(LimitWatch& limit) {
  // Named, not tested in place: see LimitWatch::until_deadline.
  const std::optional<std::chrono::seconds> silence = co_await limit.give_up_if_stalled();
  // After the connection was given up, the reader is waited for, so that the caller's next look at
  // the core finds what the reader left there. Callers hold no lock here.
  if (silence) co_await wait_reader_done();
}

// Takes the session's single use or reports who has it. A free permit is taken at once; otherwise
// the acquire races a timer, and only the timer's win leads to the busy error, while an error of
// the acquire itself is passed on.
asio::awaitable<Result<SemaphorePermit>> ShellSession::acquire_use(Duration timeout,
                                                                   std::string agent,
                                                                   std::string command) {
  std::optional<SemaphorePermit> permit = use_.try_acquire();
  if (!permit) {
    // The lambda is kept in a named variable because its coroutine reads `this` through the
    // closure, which must therefore outlive the race.
    auto acquire = [this]() -> asio::awaitable<Result<SemaphorePermit>> {
      co_return co_await use_.acquire();
    };
    auto acquiring = acquire();
    auto waiting = sleep_for(timeout);
    auto raced = race(std::move(acquiring), std::move(waiting));
    auto won = co_await std::move(raced);
    if (won.index() == 0) {
      VORN_CO_ASSIGN(auto got, std::move(std::get<0>(won)));
      permit = std::move(got);
    }
  }
  const auto now = SessionClock::now();
  // Taken after the last co_await, so this blocking mutex is never held while the coroutine is
  // suspended.
  std::lock_guard g(holder_mutex_);
  if (!permit) {
    // With no holder on record the message falls back to general words, and `since` being `now`
    // makes it say 0s.
    UseHolder h = holder_.value_or(UseHolder{"another agent", "a command", now});
    const std::string who = h.agent == agent ? std::string("an earlier call of yours")
                                             : fmt::format("agent '{}'", h.agent);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since(now, h.since)).count();
    co_return Error(ErrorCode::kBusy,
                    fmt::format("session {} is busy: {} is running `{}` (for {}s)",
                                identity_.label(), who, h.label, secs),
                    fmt::format("`vorn session read {}` shows its output without waiting; retry "
                                "later, or open your own session",
                                identity_.label()));
  }
  // Recorded for the busy message of later callers; the label is cut to 60 characters.
  holder_ = UseHolder{std::move(agent), word_label(command, 60, false), now};
  co_return std::move(*permit);
}

// Returns once output has been quiet for `quiet`, at the latest after `longest`. `mark` is a
// position in the output stream: with `wait_for_output`, quiet does not count until something was
// printed after it. With `until_prompt` a drawn prompt ends the wait at once.
asio::awaitable<void> ShellSession::wait_settle(Duration quiet, Duration longest,
                                                std::uint64_t mark, bool wait_for_output,
                                                bool until_prompt) {
  const auto deadline = SessionClock::now() + longest;
  while (true) {
    const std::uint64_t seen = changed_.generation();
    SessionClock::duration step{};
    {
      auto guard = lock();
      const SessionCore& c = *core_;
      if (c.closed || c.detached) co_return;
      if (until_prompt && prompt_drawn(c)) co_return;
      const auto now = SessionClock::now();
      const auto q = since(now, c.last_output_at);
      if (c.end_pos() > mark) {
        if (q >= quiet) co_return;
        // After 150 ms of quiet a clear sign is enough. With `quiet` at 1000 ms and 200 ms gone, a
        // password prompt returns now, while other text sleeps for the remaining 800 ms.
        if (q >= 150ms && quiet > 150ms) {
          if (c.idle_at_mark()) co_return;
          const auto kind = classify_prompt_line(c);
          if (kind == PromptKind::kPassword || kind == PromptKind::kConfirm) co_return;
        }
        // At least 20 ms, so that the last few milliseconds of quiet do not turn into a run of
        // tiny sleeps.
        step = std::max<SessionClock::duration>(quiet - q, 20ms);
      } else if (wait_for_output) {
        // Nothing was printed after the mark yet. The length of this sleep matters little, as new
        // output wakes it.
        step = quiet;
      } else {
        if (q >= quiet) co_return;
        step = std::max<SessionClock::duration>(quiet - q, 20ms);
      }
    }
    const auto now = SessionClock::now();
    if (now >= deadline) co_return;
    co_await sleep_or_change(seen, std::min(step, deadline - now));
  }
}

// Waits for the pending run to end, to ask for input or to use up `budget`, then builds the
// answer. Each turn looks at the core under its lock and either answers within that same hold or
// unlocks, waits and starts over; nothing read from the core may be carried across such a wait.
asio::awaitable<Result<Observation>> ShellSession::await_run(Duration budget,
                                                             SessionClock::time_point start,
                                                             std::string agent) {
  const auto deadline = SessionClock::now() + budget;
  LimitWatch limit(connection_, deadline);
  bool settled_after_end = false;
  bool stall_judged = false;
  while (true) {
    const std::uint64_t seen = changed_.generation();
    std::unique_lock guard = lock();
    SessionCore& c = *core_;
    const bool ended = c.pending_run && c.pending_run->end;
    if (ended && !settled_after_end && !c.closed && !prompt_drawn(c)) {
      // Set before the wait, so the prompt is waited for only once; a shell that never draws one
      // still gets its answer.
      settled_after_end = true;
      const std::uint64_t mark = c.end_pos();
      // wait_settle takes this same lock, so it has to be released first.
      guard.unlock();
      // The prompt usually follows the end marker within the same read; when it comes in
      // a later one, the answer waits for it: its mark ends the command, and the prompt
      // the shell prints after the mark is the line the answer shows. Either ends the
      // wait at once rather than 150 ms of quiet after it.
      co_await wait_settle(150ms, 800ms, mark, false, true);
      continue;
    }
    const auto now = SessionClock::now();
    limit.tick(now);
    bool finished = ended || now >= deadline;
    bool nested = false;
    // The screen is judged only after the run has begun and 300 ms have passed since `start`, so
    // that a prompt from before the command is not taken for its question.
    if (!finished && c.pending_run && c.pending_run->begin && now - start >= 300ms) {
      const StateJudgement j = judge_state(c, 400ms, now);
      // The run has not ended, so a shell prompt now belongs to a shell the command itself
      // started.
      nested = j.state == SessionState::kWaitingInput && j.prompt == PromptKind::kShell &&
               !c.full_screen();
      // A full-screen program counts as waiting once its screen has stood still for 800 ms and
      // none of the busy patterns matches it.
      if (c.full_screen() && since(now, c.screen_changed_at) >= 800ms) {
        const std::string screen = session_screen_text(c);
        finished = std::none_of(c.busy_patterns.begin(), c.busy_patterns.end(),
                                [&](const Regex& r) { return r.is_match(screen); });
      } else if (j.state == SessionState::kWaitingInput && j.prompt) {
        // kInput is the least certain kind and needs 2.5 s without output: a line that has stood
        // for 1 s keeps waiting, while a password prompt finishes right away.
        finished = *j.prompt != PromptKind::kInput || since(now, c.last_output_at) >= 2500ms;
      }
    }
    // No end can be seen any more in these cases, whatever was judged above.
    if (c.closed || c.detached || !c.pending_run) finished = true;
    if (!finished) {
      guard.unlock();
      // Wakes after 250 ms even without a change, since the judgements above also depend on time
      // passing. `deadline - now` is positive here, because a passed deadline has set `finished`.
      co_await sleep_or_change(seen, std::min<SessionClock::duration>(250ms, deadline - now));
      continue;
    }
    // Whatever the end left on the screen (the hung-up shell may look like a prompt) says
    // nothing of the command: the stop cut it off.
    if (c.ended_by_stop && !ended && c.pending_run) {
      co_return session_stopped_error(identity_, StopCut::kCommand);
    }
    // Before a timeout is reported, the connection is checked once for a stall. If it was given
    // up, the next turn finds the session ended and says so; if not, `stall_judged` lets that turn
    // go on to the timeout answer.
    if (now >= deadline && !ended && !c.closed && !c.detached && !stall_judged) {
      stall_judged = true;
      guard.unlock();
      co_await end_if_stalled(limit);
      continue;
    }
    // The lock has been held since the judgement, so the collected output and the state reported
    // with it belong together.
    CollectedOutput got = collect_output(c, agent);
    if (c.closed && !got.completed) {
      // A command such as `exit 3` ends the shell before any end marker: the shell's status then
      // stands for the command's, giving exit code 3 and a completed run.
      if (c.exit_status) {
        got.exit_code = *c.exit_status;
        got.completed = true;
      }
      // No marker can arrive from a closed shell, so the run must not stay pending.
      c.pending_run.reset();
    }
    if (nested && !got.completed) {
      c.events.emplace_back(
          "the command started a shell (sudo -i, su, ssh, docker exec...) that is now at its "
          "prompt: `session run` runs inside it, `exit` returns to the outer shell");
    }
    // A command that ended with the shell back at its marked prompt leaves the shell
    // waiting for input, however recently the prompt came: the answer says so, as the
    // session list does.
    SessionClock::duration window = 300ms;
    if (got.completed) window = c.idle_at_mark() ? SessionClock::duration::zero() : 150ms;
    Observation o = observe(identity_, c, agent, std::move(got.output), window, got.exit_code,
                            got.completed, SessionClock::now());
    // Uses the `now` of the decision and not a later clock reading, so an answer that took its
    // time to build does not turn into a timeout.
    o.timed_out = now >= deadline && !got.completed;
    // The order matters: a session that closed or was detached is named first, because advice to
    // keep waiting or to send input would be of no use there.
    if (!got.completed && !o.hint) {
      const std::string& l = identity_.label();
      if (c.closed) {
        o.hint = "session ended while the command was running";
      } else if (c.detached) {
        o.hint = session_lost_error(identity_, c).hint.value_or("");
      } else if (now >= deadline) {
        o.hint = fmt::format(
            "not finished after {}s (exit 124 = still running). `session wait {}` keeps waiting "
            "and "
            "reports the exit code; `session send {} --keys ctrl-c` interrupts",
            budget.count() / 1000, l, l);
      } else if (nested) {
        o.hint = fmt::format("inside the nested shell now: `session run {} -- CMD`", l);
      } else {
        o.hint = fmt::format(
            "waiting for input: answer with `session send {} ...`; `session wait` then reports the "
            "exit code",
            l);
      }
    }
    co_return o;
  }
}

// Checks one condition: `until` if given, else `gone`, else a screen that stands still. Patterns
// are compiled before the loop, so a bad one fails without any waiting.
asio::awaitable<Result<ShellSession::WaitEnd>> ShellSession::wait_condition(
    Duration timeout, const WaitSpec& condition, std::uint64_t mark, bool require_change) {
  std::optional<Regex> until, gone;
  if (condition.until) {
    VORN_CO_ASSIGN(auto r, Regex::compile(*condition.until, RegexOptions{.user_pattern = true}));
    until = std::move(r);
  }
  if (condition.gone) {
    VORN_CO_ASSIGN(auto r, Regex::compile(*condition.gone, RegexOptions{.user_pattern = true}));
    gone = std::move(r);
  }
  const SessionClock::duration stable =
      std::chrono::milliseconds(condition.stable_ms.value_or(1500));
  const auto start = SessionClock::now();
  const auto deadline = start + timeout;
  // Whether `until` already matched at the start. With `require_change`, such a match does not
  // count until the screen has changed.
  bool standing = false;
  if (until && require_change) {
    auto guard = lock();
    standing = until->is_match(session_screen_text(*core_));
  }
  while (true) {
    const std::uint64_t seen = changed_.generation();
    {
      auto guard = lock();
      const SessionCore& c = *core_;
      // Comes before the condition, so a session found ended reports that even when its last
      // screen would match.
      if (c.closed || c.detached) co_return WaitEnd::kSessionEnded;
      const auto now = SessionClock::now();
      const std::string text = session_screen_text(c);
      bool holds = false;
      if (until) {
        holds = until->is_match(text) && !(standing && c.screen_changed_at <= start);
        if (!holds) {
          // Turns the stream position into an index of the kept output, to find text that has
          // already left the screen. With `output_base` 1000 and 500 bytes kept, mark 1200 gives
          // index 200, mark 900 gives 0 as those bytes are gone, and mark 1600 gives 500, an empty
          // rest.
          std::size_t i = mark > c.output_base ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                     mark - c.output_base, c.output.size()))
                                               : 0;
          while (i < c.output.size() && !utf8_is_boundary(c.output, i)) ++i;
          holds = until->is_match(apply_terminal_line_edits(std::string_view(c.output).substr(i)));
        }
      } else if (gone) {
        // The text must be missing from a screen unchanged for 300 ms; otherwise the moment
        // between clearing and redrawing would count as gone.
        holds = !gone->is_match(text) && c.screen_changed_at <= now &&
                now - c.screen_changed_at >= 300ms;
      } else {
        // Stillness is counted from the start of this wait at the earliest: a screen idle for 10 s
        // when the wait began 200 ms ago has been still for 200 ms.
        const auto still = std::min(since(now, c.screen_changed_at), since(now, start));
        holds = still >= stable && std::none_of(c.busy_patterns.begin(), c.busy_patterns.end(),
                                                [&](const Regex& r) { return r.is_match(text); });
      }
      if (holds) co_return WaitEnd::kMet;
    }
    const auto now = SessionClock::now();
    // Tested after the condition, so even a zero timeout gets one full look.
    if (now >= deadline) co_return WaitEnd::kTimedOut;
    co_await sleep_or_change(seen, std::min<SessionClock::duration>(100ms, deadline - now));
  }
}

// Waits for the shell's prompt to come back and answers with what was printed. In contrast to
// await_run it needs no pending run: the prompt's mark is the proof of the end, and a prompt
// recognised by its looks is the weaker substitute.
asio::awaitable<Result<Observation>> ShellSession::wait_prompt_return(Duration timeout,
                                                                      std::string agent) {
  const auto start = SessionClock::now();
  const auto deadline = start + timeout;
  LimitWatch limit(connection_, deadline);
  bool stall_judged = false;
  while (true) {
    const std::uint64_t seen = changed_.generation();
    std::unique_lock guard = lock();
    SessionCore& c = *core_;
    const auto now = SessionClock::now();
    limit.tick(now);
    const bool mark_back = c.idle_at_mark();
    const StateJudgement j = judge_state(c, 400ms, now);
    // Guards against a prompt left from before the wait by skipping the first 300 ms, and asks for
    // 2.5 s of silence before a kInput line is believed.
    const bool prompt_found =
        now - start >= 300ms && j.state == SessionState::kWaitingInput && j.prompt &&
        (*j.prompt != PromptKind::kInput || since(now, c.last_output_at) >= 2500ms);
    const bool passed = now >= deadline;
    // A full-screen program also ends the wait, since no prompt shows while it runs.
    if (!(mark_back || prompt_found || passed || c.closed || c.detached || c.full_screen())) {
      guard.unlock();
      co_await sleep_or_change(seen, std::min<SessionClock::duration>(250ms, deadline - now));
      continue;
    }
    if (c.ended_by_stop && !mark_back)
      co_return session_stopped_error(identity_, StopCut::kCommand);
    // One stall check before the timeout answer; the flag keeps the next turn from checking again.
    if (passed && !mark_back && !c.closed && !c.detached && !stall_judged) {
      stall_judged = true;
      guard.unlock();
      co_await end_if_stalled(limit);
      continue;
    }
    CollectedOutput got = collect_output(c, agent);
    Observation o = observe(identity_, c, agent, std::move(got.output), 150ms, got.exit_code,
                            got.completed, SessionClock::now());
    if (mark_back) {
      // The mark may carry no status. The exit code then stays empty and the run is not called
      // completed, although the prompt is back.
      o.exit_code = c.prompt_mark ? c.prompt_mark->status : std::nullopt;
      o.completed = o.completion_verified = o.exit_code.has_value();
      o.state_basis = "shell_marker";
    } else if (passed) {
      o.timed_out = true;
      // A session that ended keeps the hint its state gives: no wait can go on in it.
      if (!c.closed && !c.detached) {
        o.hint = fmt::format(
            "the command did not finish within {}s (exit 124). `session wait {}` keeps waiting",
            timeout.count() / 1000, identity_.label());
      }
    }
    apply_shell_exit(c, o);
    co_return o;
  }
}

}  // namespace vorn
