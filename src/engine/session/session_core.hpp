#pragma once
// The changing state of one interactive session, behind the session's own mutex: the
// emulated terminal, the output buffer and its absolute positions, the command and
// prompt state, the full-screen state, the prompt answers, the transcript file and one
// read state per agent. The reader task changes it for every chunk of shell output;
// request handlers read and change it under the same mutex.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clean_decoder.hpp"
#include "core/regex.hpp"
#include "engine/session/agent_output.hpp"
#include "engine/session/markers.hpp"
#include "engine/session/terminal.hpp"
#include "os/file.hpp"

namespace vorn {

using SessionClock = std::chrono::steady_clock;

/// The `session run` command in progress. Positions are absolute output positions.
struct PendingRun {
  std::string id{};
  std::string begin_marker{};            // "__VORN_B_" + id
  std::string agent{};                   // starter, whose collection consumes it (empty: any)
  Regex end_pattern;                     // "__VORN_E_{id}_(\d+)\r?\n"
  std::optional<std::uint64_t> begin{};  // just after the begin marker's LF
  std::optional<std::pair<std::uint64_t, std::int64_t>> end{};  // marker start, status
  std::string line{};  // the run line as typed, without its LF

  /// A run just typed: no begin, no end.
  static PendingRun make(std::string id, std::string agent);
};

/// Where the last prompt mark came and what status it carried.
struct PromptMarkAt {
  std::uint64_t pos = 0;
  std::optional<std::int64_t> status{};
};

/// One agent's read state of a session.
struct AgentView {
  std::vector<std::string> recent_scrollback{};  // last (at most 3) history lines shown
  std::optional<std::string> last_screen{};
  std::unordered_set<std::string> hints_shown{};
  std::uint64_t read_pos = 0;
  std::uint64_t scrollback_seen = 0;
  std::uint64_t last_event_id = 0;
};

/// A prompt rule with its pattern compiled; the reply is secret and wiped on release.
struct CompiledResponder {
  std::string pattern{};
  Regex regex;
  std::string reply{};
  bool enter = false;

  CompiledResponder(std::string pattern, Regex regex, std::string reply, bool enter);
  ~CompiledResponder();
  CompiledResponder(CompiledResponder&&) noexcept;
  CompiledResponder& operator=(CompiledResponder&&) noexcept;
  CompiledResponder(const CompiledResponder&) = delete;
  CompiledResponder& operator=(const CompiledResponder&) = delete;
};

/// The transcript note of an input typed at `pos`, which waits for the host's echo:
/// whether the host echoed the input, and so whether the note may show it, is known only
/// from the output after it, which waits for the transcript until the note is written.
struct HeldInputNote {
  std::uint64_t pos = 0;
  std::string text{};            // what was typed, whose echo is looked for (wiped on release)
  std::string shown{};           // the note once the host has echoed it
  std::string withheld{};        // the note when it did not
  std::optional<bool> echoed{};  // set once the note is written

  HeldInputNote(std::uint64_t pos, std::string text, std::string shown, std::string withheld);
  ~HeldInputNote();
  HeldInputNote(HeldInputNote&&) noexcept;
  HeldInputNote& operator=(HeldInputNote&&) = delete;
  HeldInputNote(const HeldInputNote&) = delete;
  HeldInputNote& operator=(const HeldInputNote&) = delete;
};

struct RedrawRecord {
  SessionClock::time_point at{};
  std::uint8_t kind = 0;  // 1 full redraw, 2 line redraw
};

/// Bytes of output kept in memory before the oldest half is dropped.
inline constexpr std::size_t kOutputCapBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kOutputKeepBytes = 1024 * 1024;
inline constexpr std::size_t kEventHistory = 64;
/// Bytes a transcript file grows to before the output is no longer written to it: one
/// session left printing must not fill the disk of the home.
inline constexpr std::uint64_t kTranscriptLimitBytes = 64ull * 1024 * 1024;
/// Bytes of transcript kept in memory while its file refuses writes (a full disk, a
/// folder without access): written once it takes them again; older ones are lost.
inline constexpr std::size_t kTranscriptPendingBytes = 1024 * 1024;
inline constexpr std::size_t kMaxNestedRuns = 16;
/// Withheld values a session keeps masking: every one is searched for in every chunk.
inline constexpr std::size_t kMaxWithheldValues = 256;

struct SessionCore {
  /// A core for a screen of rows x cols and the session's encoding label (UTF-8 with a
  /// GBK fallback when none is given).
  SessionCore(std::uint16_t rows, std::uint16_t cols, std::optional<std::string> encoding,
              SessionClock::time_point now = SessionClock::now());
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  std::optional<PromptMarkAt> prompt_mark{};
  /// Where the output of the `session run` typed last begins (just after its begin marker
  /// line), once that line has come.
  std::optional<std::uint64_t> run_output_pos{};
  std::optional<os::File> transcript{};
  /// Where the transcript goes (opened again while it cannot be); empty with no file:
  /// the session keeps none.
  std::string transcript_path{};
  /// Output and notes, in order, that the file refused: the next write tries them first.
  std::string transcript_pending{};
  /// Why the file refuses writes now; none while it takes them.
  std::optional<std::string> transcript_error{};
  std::optional<std::string> transcript_last_error{};  // the latest cause, kept after
  std::uint64_t transcript_dropped = 0;                // lost since the file last took a write
  std::uint64_t transcript_lost = 0;                   // lost over the session's life
  std::uint64_t transcript_lost_before = 0;  // transcript_lost when the file began refusing
  std::size_t transcript_waiting_limit = kTranscriptPendingBytes;
  std::optional<HeldInputNote> transcript_hold{};
  std::uint64_t transcript_size = 0;  // bytes in the file (as opened, then as written)
  std::uint64_t transcript_limit = kTranscriptLimitBytes;
  /// The limit was reached: output is no longer written, notes still are.
  bool transcript_cut = false;
  std::optional<PendingRun> pending_run{};
  Terminal screen;
  CleanDecoder decoder;
  std::string marker_scan{};
  std::string output{};
  std::vector<CompiledResponder> responders{};
  std::vector<std::string> events{};
  std::deque<std::pair<std::uint64_t, std::string>> event_history{};
  std::vector<std::string> nested_runs{};
  std::deque<RedrawRecord> redraws{};
  std::vector<Regex> busy_patterns{};
  /// The values masked in everything the session shows: the stored secrets it was opened
  /// with, then what `withhold` added. Wiped on release.
  std::vector<std::string> secrets{};
  /// What was typed into the session and withheld from its records as a secret (at a
  /// password prompt, not echoed by the host, an automatic answer to a password prompt),
  /// oldest first: masked wherever the session's output shows it again, as the stored
  /// secrets are. Kept in memory only, wiped on release; a reattach takes them over.
  std::vector<std::string> withheld{};
  std::deque<TuiSpan> tui_spans{};
  std::optional<std::string> sudo_password{};  // wiped on release
  std::uint64_t autofill_pos = 0;
  std::optional<std::string> autofill_kind{};  // "sudo" or "rule"
  std::string run_command{};
  std::optional<std::int32_t> exit_status{};
  SessionClock::time_point last_output_at;
  SessionClock::time_point last_used_at;
  SessionClock::time_point screen_changed_at;
  std::unordered_map<std::string, AgentView> agent_views{};
  std::unordered_set<std::string> notes_given{};
  std::uint64_t output_base = 0;
  std::uint64_t event_counter = 0;
  std::uint64_t input_pos = 0;
  std::uint64_t expect_pos = 0;
  std::uint64_t screen_hash = 0;
  std::uint64_t hold_back = 0;
  std::uint64_t transcript_pos = 0;
  std::uint64_t tui_begin_pos = 0;
  bool closed = false;
  bool connection_lost = false;
  bool detached = false;
  /// The connection ended because the session's host was removed from the saved hosts.
  bool host_removed = false;
  /// The stopping daemon ends the session (a plain one closes, a persistent one
  /// detaches); set before the end begins, so that a wait the end cuts short answers that
  /// the daemon stopped rather than what the end left on the screen.
  bool ended_by_stop = false;
  bool tmux_exited = false;
  bool tmux_attached = false;  // the control client reported its session
  bool sudo_expected = false;
  bool autofill_disabled = false;
  bool prompt_seen = false;
  bool line_typed = false;
  bool input_was_run = false;  // the last input was a `session run` line, not a send
  /// A send typed input after its last line break: it may still stand on the command
  /// line, where the next run line would join it. Cleared by a prompt mark.
  bool line_pending = false;
  /// Reattached at the shell's marked prompt, the noted run (if any) ended: the shell is
  /// idle as the pane's read-back marks say, however recent the output this daemon has
  /// seen (its attach, the redraw its resize causes). Until the shell's next prompt mark.
  bool idle_per_read_back = false;
  bool interrupt_sent = false;
  bool app_modes_seen = false;
  bool tui_heuristic = false;
  bool tui_reported = false;

  /// The absolute position just after the newest output byte.
  std::uint64_t end_pos() const { return output_base + output.size(); }
  /// The index in `output` of an absolute position: clamped to the buffer, moved
  /// forward to a character boundary.
  std::size_t buffer_index(std::uint64_t pos) const;
  /// Idle at a prompt the hook marked: a mark seen and no line typed since.
  bool idle_at_mark() const { return prompt_seen && !line_typed; }
  /// A full-screen program is shown: the alternate screen or the redraw heuristic.
  bool full_screen() const { return screen.alt_screen() || tui_heuristic; }
  /// What of vorn's own the shell may be printing: the echo of a run line typed whose
  /// begin marker is not back yet, a marker line while a run's end is due.
  OwnInFlight own_in_flight() const {
    OwnInFlight in;
    if (pending_run && !pending_run->begin) in.echo = pending_run->line;
    in.marker = (pending_run && !pending_run->end) || !nested_runs.empty();
    return in;
  }
  /// A `session run` whose end has not been seen, in a session that has not ended.
  bool run_in_flight() const { return !closed && pending_run && !pending_run->end; }
  /// Sets the secret values (and the hold-back, the longest value's length).
  void set_secrets(std::vector<std::string> values);
  /// Masks the pieces of `input` from now on (see `withheld`): its runs between control
  /// characters (a line break ends an answer), white space trimmed, each of 3 bytes or
  /// more (the shortest value masked at all). The output from `from` (an absolute
  /// position) on is masked again with them. Values masked already are not added again;
  /// past kMaxWithheldValues the oldest one added goes.
  void withhold(std::string_view input, std::uint64_t from);
};

/// Masks the secret values in the output buffer from index `from` on, one "*" per byte
/// (positions stay valid), leaving vorn's own marker words as they are.
void mask_output(SessionCore& core, std::size_t from);

/// The agent's view, created on first use reading from the later of the last input
/// and the oldest output kept, and given no older events.
AgentView& agent_view(SessionCore& core, const std::string& agent);

/// Copies to the transcript the output it does not have yet; without `flush_all` the
/// newest `hold_back` bytes wait (a secret still arriving is masked first), with it only
/// a start of a secret value at the very end does. Once the file has reached
/// `transcript_limit`, the output is skipped, after a note that says so. Never fails.
void flush_transcript(SessionCore& core, bool flush_all);
/// Flushes everything, then writes CR LF, U+E00F, the note, CR LF.
void transcript_note(SessionCore& core, std::string_view note);
/// Opens the transcript at `path` for appending; a failure is said (as a session event,
/// among the home's unwritten records) and the open is tried again at each write.
void open_transcript(SessionCore& core, std::string path);
/// Tries again to write what the file refused (housekeeping).
void write_waiting_transcript(SessionCore& core);
/// The session's end: a last write of what waits; what the file still refuses is lost,
/// and said so.
void finish_transcript(SessionCore& core);
/// What the transcript lacks or cannot take now, for the user; none when it has it all.
std::optional<std::string> transcript_loss(const SessionCore& core);
/// Writes the held input's note (`echoed`: the one that shows it) where the input was
/// typed, and lets the output after it through; nothing when it is written already.
void write_held_note(SessionCore& core, bool echoed);
/// Ends the hold: `unjudged` is the note when none was written yet (a send that ended
/// before the echo was judged).
void end_transcript_hold(SessionCore& core, std::string_view unjudged);

}  // namespace vorn
