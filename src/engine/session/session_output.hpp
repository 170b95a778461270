#pragma once
// What a session makes of its shell's output, all under the core's lock: the output
// processing of each chunk (screen, buffer, markers, prompt marks, full-screen state,
// prompt answers), the judgement of what the shell is doing, and the output and screen
// an agent is shown. Time is an argument, so these are tested without a shell.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/wire_enums.hpp"
#include "engine/session/session_core.hpp"
#include "engine/session/tmux_texts.hpp"

namespace vorn {

struct StateJudgement {
  SessionState state = SessionState::kRunning;
  std::optional<PromptKind> prompt{};
  std::string line{};  // the cursor's line, secret values masked
};

/// Appends decoded, control-stripped text: masks secret values (looking back
/// `hold_back` bytes), finds the pending run's markers and nested shells' end markers,
/// flushes the transcript and keeps the buffer under 2 MiB.
void push_output(SessionCore& core, std::string_view text);

/// Takes in what a reattached session's pane printed since the last input a daemon typed:
/// it is the output since the last input, as if it had been seen coming (secret values
/// masked; the noted run found by its markers, with its end and status when the pane
/// shows them; `at_prompt`: the shell's prompt mark stands before the cursor's row). The
/// transcript, which holds what the earlier daemon saw, does not get it again.
void restore_pane_history(SessionCore& core, PaneHistory history, bool at_prompt);

/// How long the output must have been quiet before a line that looks like a shell prompt
/// counts as one while the prompt hook works but no prompt mark announced it: until then
/// it may be the prompt the command was typed at, not yet followed by the command's echo.
inline constexpr std::chrono::seconds kUnmarkedPromptQuiet{1};

/// The state and prompt kind, from the end flags, the prompt marks, the time since the
/// last output and the cursor's line.
StateJudgement judge_state(const SessionCore& core, SessionClock::duration quiet_window,
                           SessionClock::time_point now);

/// Idle at a marked prompt whose text the shell has printed: the cursor's row holds
/// text left of the cursor. The mark comes before the prompt's text, often in an
/// earlier read.
bool prompt_drawn(const SessionCore& core);

/// Whether the host echoed typed text: the output since `mark`, its line breaks left out
/// (a long line wraps), holds the text's start (up to its first control character, at
/// most 16 characters, white space trimmed). Text without such a start tells nothing
/// and counts as echoed.
bool input_echoed(const SessionCore& core, std::uint64_t mark, std::string_view text);

/// Writes the held input's note once the output shows the host echoed the input; with
/// `last` (the send is done waiting), or once much output came without the echo, the
/// note that withholds it.
void judge_held_input(SessionCore& core, bool last);

/// Takes the lines of vorn's own that the shell has finished printing (markers, the echo
/// of the hook and of run lines, the latter as the command typed) off the main screen and
/// out of its history, so that no cut of the screen (a resize, which cuts rows and does
/// not rewrap them) leaves pieces of them that no longer read as vorn's. With
/// `with_history` the history too (a screen that grows takes lines back from it), and the
/// agents' count of history lines seen follows.
void scrub_own_lines(SessionCore& core, bool with_history);

/// One chunk of the shell channel's bytes; returns the bytes of an automatic answer
/// (sudo password or responder reply) to write back, or none.
std::optional<std::string> process_output(SessionCore& core, std::string_view bytes,
                                          SessionClock::time_point now);

/// The prompt kind of the cursor's line.
std::optional<PromptKind> classify_prompt_line(const SessionCore& core);

/// Hashes the screen (when it was damaged) and moves `screen_changed_at` on a change.
void update_screen_hash(SessionCore& core, SessionClock::time_point now);

/// The output an agent has not read, cut at the pending run's end, the last prompt
/// mark or the buffer's end; a finished run's status for the agent that started it.
struct CollectedOutput {
  std::optional<std::int64_t> exit_code{};
  std::string output{};
  bool completed = false;
};
CollectedOutput collect_output(SessionCore& core, const std::string& agent);

/// The live screen as agents see it: no run-line echo, no hook lines, rows collapsed,
/// secrets masked.
std::string session_screen_text(const SessionCore& core);

/// Redraw records younger than 10 s (only full redraws with `full_only`).
std::size_t count_recent_events(const SessionCore& core, bool full_only,
                                SessionClock::time_point now);

}  // namespace vorn
