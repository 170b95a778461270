// session run, send, read and expect. Each decides under one hold of the core's lock,
// writes with the lock released, and waits through the shared waits.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/async/cancel.hpp"
#include "core/async/sleep.hpp"
#include "core/random_id.hpp"
#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "engine/exec/operation_live.hpp"
#include "engine/session/agent_output.hpp"
#include "engine/session/markers.hpp"
#include "engine/session/screen_text.hpp"
#include "engine/session/session_output.hpp"
#include "engine/session/session_texts.hpp"
#include "engine/session/shell_session.hpp"
#include "engine/session/tmux_texts.hpp"
#include "engine/ssh/silence_watch.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Ctrl-E (to the line's end), ctrl-U (drop what is before the cursor).
constexpr std::string_view kClearLine = "\x05\x15";

ShellSession::Duration budget_after(SessionClock::time_point start,
                                    ShellSession::Duration timeout) {
  const auto used = std::chrono::duration_cast<ShellSession::Duration>(SessionClock::now() - start);
  return std::max<ShellSession::Duration>(timeout - used, 1s);
}

std::string run_note(std::string_view command) {
  std::string out = "run ";
  for (char c : trim_end_ws(command)) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return "run " + first_chars(std::string_view(out).substr(4), 2000);
}

// The line a run types is ours, not the command's: the search for an expect starts after
// the run's begin marker line, and finds nothing of the run before that line has come.
// Text a send typed is the caller's own, and its echo stays searchable.
std::uint64_t expect_region_pos(const SessionCore& c) {
  std::uint64_t pos = std::max({c.input_pos, c.expect_pos, c.output_base});
  if (c.input_was_run) pos = std::max(pos, c.run_output_pos.value_or(c.end_pos()));
  return pos;
}

bool qualifies(std::string_view expected, const StateJudgement& j, bool full_screen) {
  if (expected == "any") return j.state == SessionState::kWaitingInput;
  if (expected == "screen") return full_screen;
  return !full_screen && j.prompt && wire_name(*j.prompt) == expected;
}

}  // namespace

asio::awaitable<Result<Observation>> ShellSession::run(Duration timeout, std::string agent,
                                                       std::string command) {
  const auto start = SessionClock::now();
  auto acquired = co_await acquire_use(timeout, agent, command);
  // A run that waited its turn behind one the stop cut off: given the turn once that one
  // has answered, or left without it when the stop cancels the wait.
  if (stopped_by_daemon()) co_return session_stopped_error(identity_, StopCut::kNotTyped);
  VORN_CO_ASSIGN(auto permit, std::move(acquired));
  touch();
  if (auto usable = check_usable(); !usable.ok()) co_return std::move(usable).error();

  // A line typed with `session send` may still be on its way back to the prompt.
  const auto prompt_deadline = SessionClock::now() + 1500ms;
  while (true) {
    const std::uint64_t seen = changed_.generation();
    bool waiting = false;
    {
      auto guard = lock();
      const SessionCore& c = *core_;
      waiting = !c.closed && !c.detached && c.prompt_seen && c.line_typed &&
                !(c.pending_run && !c.pending_run->end) && !c.full_screen();
    }
    const auto now = SessionClock::now();
    if (!waiting || now >= prompt_deadline) break;
    co_await sleep_or_change(seen, std::min<SessionClock::duration>(100ms, prompt_deadline - now));
  }
  bool settle = false;
  std::uint64_t mark = 0;
  {
    auto guard = lock();
    const SessionCore& c = *core_;
    if (c.prompt_seen && c.line_typed && !c.full_screen()) {
      settle = classify_prompt_line(c) == PromptKind::kShell;
      mark = c.end_pos();
    }
  }
  if (settle) co_await wait_settle(1050ms, 2s, mark, false);
  const Duration budget = budget_after(start, timeout);
  const std::string run_id = random_id(8);
  std::string line;
  {
    auto guard = lock();
    SessionCore& c = *core_;
    if (c.ended_by_stop) co_return session_stopped_error(identity_, StopCut::kNotTyped);
    if (c.closed) {
      co_return Error(ErrorCode::kSessionClosed, fmt::format("session {} has exited", identity_.id),
                      "open a new one with `vorn session open <host>`");
    }
    bool previous_pending = false;
    if (c.pending_run && c.pending_run->end) {
      c.events.push_back(
          fmt::format("previous command finished (exit {}); its unread output was skipped",
                      c.pending_run->end->second));
    } else if (c.pending_run) {
      previous_pending = true;
    }
    const StateJudgement j = judge_state(c, 300ms, SessionClock::now());
    const bool at_mark = c.idle_at_mark() && !c.full_screen();
    const bool ready = at_mark || (j.state == SessionState::kWaitingInput &&
                                   j.prompt == PromptKind::kShell && !c.full_screen());
    if (!ready) {
      if (auto refusal = session_run_guard(identity_, c, j.state, j.prompt, previous_pending)) {
        co_return Error(ErrorCode::kBusy, std::move(refusal->message), std::move(refusal->hint));
      }
    }
    if (previous_pending) {
      if (c.nested_runs.size() >= kMaxNestedRuns) c.nested_runs.erase(c.nested_runs.begin());
      c.nested_runs.push_back(c.pending_run->id);
    }
    c.sudo_expected = command.find("sudo") != std::string::npos;
    c.input_pos = c.end_pos();
    c.input_was_run = true;
    c.run_output_pos.reset();
    agent_view(c, agent).read_pos = c.input_pos;
    c.line_typed = true;
    c.interrupt_sent = false;
    c.run_command = word_label(command, 80, false);
    // The transcript never holds a secret value, also not one typed in a command.
    transcript_note(c, mask_secret_values(run_note(command), c.secrets));
    c.pending_run = PendingRun::make(run_id, agent);
    line = session_run_line(command, run_id, !at_mark);
    c.pending_run->line = line.substr(0, line.size() - 1);
    if (c.line_pending) {
      // Typed after the prompt with `session send` and never entered: the run line would
      // join it and run as one line with it. Ctrl-E, ctrl-U empty the line first (in the
      // tty's own line editing ctrl-U alone does).
      line.insert(0, kClearLine);
      c.line_pending = false;
      c.events.emplace_back(
          "text typed with `session send` was still on the command line; it was cleared "
          "(ctrl-u) before the command");
    }
  }
  set_last_command(command);
  std::string bytes = encode_input(line);
  std::string marks;
  if (identity_.tmux) marks = tmux_input_mark(*identity_.tmux, run_id);
  VORN_CO_TRY(co_await write_encoded(std::move(bytes), std::move(marks)));
  co_return co_await await_run(budget, SessionClock::now(), std::move(agent));
}

asio::awaitable<Result<Observation>> ShellSession::send(
    Duration wait, Duration timeout, std::string agent, std::vector<std::string> chunks,
    WaitSpec condition, std::optional<std::string> if_prompt, SendNote note,
    std::shared_ptr<OperationLive> caller_gone) {
  std::string input;
  for (const std::string& c : chunks) input += c;
  const bool interrupt_only =
      !input.empty() && std::all_of(input.begin(), input.end(), [](char c) { return c == 3; });
  const auto start = SessionClock::now();
  const std::string text = utf8_lossy(input);
  // Named by its size: whether the host shows the text is known only once it is typed.
  const std::string sized = input_size_label(note.text, note.paste, note.keys, note.enter);
  std::optional<SemaphorePermit> permit;
  if (!interrupt_only) {
    VORN_CO_ASSIGN(auto got, co_await acquire_use(timeout, agent, sized));
    permit = std::move(got);
  }
  const Duration budget = budget_after(start, timeout);
  touch();
  if (auto usable = check_usable(); !usable.ok()) co_return std::move(usable).error();
  std::uint64_t mark = 0;
  std::string marks;  // where this input begins, noted in tmux
  // The input's record shows typed text only once the host has echoed it: text a
  // terminal does not echo (a passphrase, a token read with `read -s`) is a secret
  // whatever the prompt says. Until then the transcript holds the output back from the
  // input on (the reader writes the record once the echo has come), and every way out of
  // the send ends the hold.
  struct HeldNote {
    ShellSession& s;
    std::optional<std::string> unjudged{};  // the record should the send end early
    ~HeldNote() {
      if (!unjudged) return;
      auto guard = s.lock();
      end_transcript_hold(*s.core_, "input " + first_chars(*unjudged, 300));
    }
  } held{*this};
  std::string label, withheld;
  {
    auto guard = lock();
    SessionCore& c = *core_;
    const auto now = SessionClock::now();
    if (if_prompt) {
      const StateJudgement j = judge_state(c, 300ms, now);
      if (!qualifies(*if_prompt, j, c.full_screen())) {
        co_return Error(
            ErrorCode::kBusy,
            fmt::format("not sent: expected prompt '{}' but state={} prompt={} tui={} line={}",
                        *if_prompt, wire_name(j.state),
                        j.prompt ? wire_name(*j.prompt) : std::string_view("none"),
                        c.full_screen() ? "true" : "false", quoted_literal(trim_end_ws(j.line))),
            fmt::format("inspect with `vorn session screen {}`, then decide what to send",
                        identity_.label()));
      }
    }
    // Matched as typed: `sudo` in lower case is the command that asks for a password.
    if (text.find("sudo") != std::string::npos) {
      c.sudo_expected = true;
    } else if (text.find_first_of("\r\n") != std::string::npos) {
      c.sudo_expected = false;
    }
    if (input.find('\x03') != std::string::npos && c.pending_run && !c.pending_run->end) {
      c.interrupt_sent = true;
    }
    // What follows the last line break (or ctrl-c, which drops the line) stays on the line.
    const std::size_t last_break = input.find_last_of("\r\n\x03");
    c.line_pending = last_break == std::string::npos || last_break + 1 < input.size();
    c.input_pos = c.end_pos();
    c.input_was_run = false;
    (void)agent_view(c, agent);
    mark = c.end_pos();
    if (identity_.tmux) {
      marks = tmux_input_mark(*identity_.tmux, std::nullopt);
      if (!c.pending_run) marks += tmux_forget_run(*identity_.tmux);
    }
    label = vorn::describe_input(c, note.text, note.paste, note.keys, note.enter, now);
    const bool at_password =
        judge_state(c, SessionClock::duration::zero(), now).prompt == PromptKind::kPassword;
    // Withheld from the records as a password, and masked in the output from here on:
    // the host's echo of it (a `read` that did not turn echo off) and whatever prints it
    // later. Known before it is typed, so that no echo can come first.
    if (note.text && at_password && !c.full_screen()) c.withhold(*note.text, c.end_pos());
    if (note.text && !note.text->empty() && !note.paste && !at_password && !c.full_screen()) {
      withheld = vorn::describe_input(c, note.text, note.paste, note.keys, note.enter, now, true);
      c.transcript_hold.emplace(mark, *note.text, "input " + first_chars(label, 300),
                                "input " + first_chars(withheld, 300));
      held.unjudged = sized;
    } else {
      transcript_note(c, "input " + first_chars(label, 300));
    }
  }
  if (!held.unjudged) set_last_command(label);
  const auto typing_limit = start + std::max<Duration>(timeout, 1s);
  const auto gone = [&] { return caller_gone && caller_gone->cancelled(); };
  std::size_t inputs = 0, typed = 0;
  for (const std::string& chunk : chunks) inputs += chunk.empty() ? 0 : 1;
  for (std::string& chunk : chunks) {
    if (chunk.empty()) continue;
    if (typed > 0) {
      if (SessionClock::now() < typing_limit && !gone()) co_await pause_unless_gone(caller_gone);
      // Nobody waits for the rest, or its time is up: what was not typed yet never is.
      if (SessionClock::now() >= typing_limit || gone()) break;
    }
    note_line_break(chunk);
    VORN_CO_TRY(co_await write_encoded(std::move(chunk), std::exchange(marks, {})));
    ++typed;
  }
  if (gone()) co_return cancelled_error();
  const bool cut_short = typed < inputs;
  bool full_screen = false;
  {
    auto guard = lock();
    full_screen = core_->full_screen();
  }
  bool met = true;
  if (cut_short) {
    // The time limit passed while typing: the answer is what the shell shows now.
  } else if (condition.until || condition.gone || condition.stable_ms || full_screen) {
    VORN_CO_ASSIGN(auto got, co_await wait_condition(budget, condition, mark, true));
    met = got != WaitEnd::kTimedOut;
  } else {
    const auto deadline = SessionClock::now() + budget;
    co_await wait_settle(wait, budget, mark, true);
    co_await settle_unmarked_prompt(deadline);
  }
  auto guard = lock();
  SessionCore& c = *core_;
  if (held.unjudged) {
    judge_held_input(c, true);
    if (c.transcript_hold && c.transcript_hold->echoed == false) label = withheld;
    end_transcript_hold(c, "input " + first_chars(*held.unjudged, 300));
    held.unjudged.reset();
    set_last_command(label);
  }
  CollectedOutput got = collect_output(c, agent);
  Observation o = observe(identity_, c, agent, std::move(got.output), wait, got.exit_code,
                          got.completed, SessionClock::now());
  if (!met) mark_wait_timed_out(identity_, o, condition, budget);
  if (cut_short) {
    o.timed_out = true;
    o.hint = fmt::format(
        "typing stopped at the time limit ({}s): {} of {} inputs went out, the rest was not "
        "typed. `session send {} ...` types more",
        std::chrono::duration_cast<std::chrono::seconds>(std::max<Duration>(timeout, 1s)).count(),
        typed, inputs, identity_.label());
  }
  std::string echo = text;
  while (!echo.empty() && (echo.back() == '\r' || echo.back() == '\n')) echo.pop_back();
  if (!echo.empty() && echo.find_first_of("\r\n\x1b") == std::string::npos &&
      o.output.starts_with(echo) &&
      (o.output.size() == echo.size() || o.output[echo.size()] == '\n')) {
    o.output.erase(0, std::min(o.output.size(), echo.size() + 1));
  }
  const bool has_line = input.find_first_of("\r\n") != std::string::npos;
  if (!c.prompt_seen && input.find('\x03') != std::string::npos && !o.completed && c.pending_run &&
      !c.pending_run->end && o.state == SessionState::kWaitingInput &&
      o.prompt == PromptKind::kShell) {
    c.pending_run.reset();
    c.interrupt_sent = false;
    o.exit_code = 130;
    o.completed = true;
    o.completion_verified = false;
    o.state_basis = "prompt_heuristic";
    o.events.emplace_back("command interrupted");
  }
  if (!o.exit_code && !o.completed && c.idle_at_mark() && !c.pending_run && has_line &&
      !c.full_screen()) {
    o.exit_code = c.prompt_mark ? c.prompt_mark->status : std::nullopt;
    o.completed = o.completion_verified = o.exit_code.has_value();
    o.state_basis = "shell_marker";
  }
  apply_shell_exit(c, o);
  co_return o;
}

asio::awaitable<Result<Observation>> ShellSession::read(Duration wait, Duration timeout,
                                                        std::string agent, WaitSpec condition) {
  touch();
  bool full_screen = false;
  {
    auto guard = lock();
    full_screen = core_->full_screen();
  }
  const bool has_condition = condition.until || condition.gone || condition.stable_ms;
  bool wait_for_output = !condition.run_end;
  if (condition.run_end && !has_condition && !full_screen) {
    bool pending = false, prompt_return = false;
    {
      auto guard = lock();
      const SessionCore& c = *core_;
      pending = c.run_in_flight();
      prompt_return = c.prompt_seen && c.line_typed && !c.full_screen() && !c.closed && !c.detached;
    }
    if (pending) co_return co_await await_run(timeout, SessionClock::now(), std::move(agent));
    if (prompt_return) co_return co_await wait_prompt_return(timeout, std::move(agent));
    wait_for_output = false;
  }
  std::uint64_t mark = 0;
  {
    auto guard = lock();
    mark = agent_view(*core_, agent).read_pos;
  }
  const bool condition_read = has_condition || full_screen;
  bool met = true;
  if (condition_read) {
    VORN_CO_ASSIGN(auto got, co_await wait_condition(timeout, condition, mark, false));
    met = got != WaitEnd::kTimedOut;
    if (got == WaitEnd::kSessionEnded && stopped_by_daemon()) {
      co_return session_stopped_error(identity_, StopCut::kWait);
    }
  } else {
    co_await wait_settle(wait, timeout, mark, wait_for_output);
  }
  auto guard = lock();
  SessionCore& c = *core_;
  CollectedOutput got = collect_output(c, agent);
  Observation o = observe(identity_, c, agent, std::move(got.output), wait, got.exit_code,
                          got.completed, SessionClock::now());
  if (condition_read && !met) mark_wait_timed_out(identity_, o, condition, timeout);
  // A sent command that ended before this read began: its prompt mark, which this
  // reader has not read past yet, holds its status.
  if (condition.run_end && !has_condition && !o.exit_code && !o.completed && c.idle_at_mark() &&
      !c.pending_run && !c.full_screen() && c.prompt_mark && c.prompt_mark->pos >= mark) {
    o.exit_code = c.prompt_mark->status;
    o.completed = o.completion_verified = o.exit_code.has_value();
    o.state_basis = "shell_marker";
  }
  apply_shell_exit(c, o);
  co_return o;
}

asio::awaitable<Result<ExpectResult>> ShellSession::expect(Duration timeout, std::string agent,
                                                           std::string pattern) {
  VORN_CO_ASSIGN(const Regex re, Regex::compile(pattern, RegexOptions{.user_pattern = true}));
  auto acquired = co_await acquire_use(timeout, agent, "expect " + pattern);
  // Left without its turn when the stop cancels the wait; given it, the output that came
  // before the session ended is still searched below.
  if (!acquired.ok() && stopped_by_daemon()) {
    co_return session_stopped_error(identity_, StopCut::kPattern, pattern);
  }
  VORN_CO_ASSIGN(auto permit, std::move(acquired));
  touch();
  const auto start = SessionClock::now();
  const auto deadline = start + timeout;
  LimitWatch limit(connection_, deadline);
  bool stall_judged = false;
  while (true) {
    const std::uint64_t seen = changed_.generation();
    std::unique_lock guard = lock();
    SessionCore& c = *core_;
    const std::uint64_t region_pos = expect_region_pos(c);
    const std::size_t region = c.buffer_index(region_pos);
    std::string_view raw = std::string_view(c.output).substr(region);
    // The start of a secret value whose rest is still coming is not searched: a match
    // would give it away in its groups before the value is masked.
    raw.remove_suffix(secret_start_at_end(raw, c.secrets));
    // Our marker lines are not the command's output: a pattern never matches them, nor a
    // last line that may still turn into one while a run's end marker is due, nor the
    // echo of what vorn typed, also while it is still coming.
    const bool marker_due = (c.pending_run && !c.pending_run->end) || !c.nested_runs.empty();
    const MarkerFreeText searched = without_marker_lines(raw, marker_due);
    const auto now = SessionClock::now();
    limit.tick(now);
    if (auto m = re.captures(searched.text)) {
      ExpectResult r;
      std::vector<std::optional<std::string>> groups;
      for (std::size_t i = 0; i <= re.group_count(); ++i) {
        auto g = m->group(i);
        groups.push_back(g ? std::optional<std::string>(std::string(*g)) : std::nullopt);
      }
      const std::uint64_t end_pos =
          c.output_base + region +
          raw_offset_for_rendered(raw, searched.original_offset(m->span(0)->end));
      AgentView& view = agent_view(c, agent);
      const std::uint64_t out_start =
          std::min(std::max(c.output_base + region, view.read_pos), end_pos);
      const std::size_t a = c.buffer_index(out_start);
      const std::size_t b = std::max(a, c.buffer_index(end_pos));
      std::string output = remove_marker_lines(
          apply_terminal_line_edits(std::string_view(c.output).substr(a, b - a)));
      c.expect_pos = end_pos;
      view.read_pos = std::max(view.read_pos, end_pos);
      r.observation =
          observe(identity_, c, agent, std::move(output), 300ms, std::nullopt, false, now);
      r.groups = std::move(groups);
      co_return r;
    }
    bool idle = false;
    if (now - start >= 1500ms && !c.pending_run) {
      idle = c.prompt_seen ? !c.line_typed : [&] {
        const StateJudgement j = judge_state(c, 1500ms, now);
        return j.state == SessionState::kWaitingInput && j.prompt == PromptKind::kShell;
      }();
    }
    if (now >= deadline && !c.closed && !c.detached && !idle && !stall_judged) {
      stall_judged = true;
      guard.unlock();
      co_await end_if_stalled(limit);
      continue;
    }
    if (c.ended_by_stop && (c.closed || c.detached)) {
      co_return session_stopped_error(identity_, StopCut::kPattern, pattern);
    }
    if (c.closed || c.detached || idle || now >= deadline) {
      CollectedOutput got = collect_output(c, agent);
      ExpectResult r;
      r.observation = observe(identity_, c, agent, std::move(got.output), 300ms, got.exit_code,
                              got.completed, now);
      r.observation.hint =
          idle ? fmt::format(
                     "pattern {} not found since the last input, and the shell is idle at its "
                     "prompt",
                     quoted_literal(pattern))
               : fmt::format("pattern {} not seen within {}s{}", quoted_literal(pattern),
                             timeout.count() / 1000, c.closed ? " (session ended)" : "");
      co_return r;
    }
    guard.unlock();
    co_await sleep_or_change(seen, std::min<SessionClock::duration>(250ms, deadline - now));
  }
}

}  // namespace vorn
