// The output processing of one session. Order matters throughout: prompt marks are cut
// out of the decoded text before the screen sees it (the emulator loses an OSC split
// across writes), text before a mark is appended before the mark is handled, and a
// piece that leaves the alternate screen is split so that a full-screen span ends
// after the text that ended it.

#include "engine/session/session_output.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "engine/session/markers.hpp"
#include "engine/session/output_scan.hpp"
#include "engine/session/prompt_detect.hpp"
#include "engine/session/screen_text.hpp"
#include "engine/session/session_texts.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

std::size_t back_to_boundary(std::string_view text, std::size_t i) {
  i = std::min(i, text.size());
  while (i > 0 && i < text.size() && !utf8_is_boundary(text, i)) --i;
  return i;
}

std::int64_t status_or_minus_one(std::string_view digits) {
  return read_decimal<std::int64_t>(digits).value_or(-1);
}

const Regex& any_end_marker() {
  static const Regex regex = [] {
    auto r = Regex::compile(R"(__VORN_E_([a-z0-9]{8})_(\d+)\r?\n)");
    if (!r) std::abort();
    return std::move(*r);
  }();
  return regex;
}

// Masks from the scan start on: a value whose start came with an earlier chunk is
// masked once its end has come.
void mask_tail(SessionCore& core, std::size_t old_len) {
  if (core.secrets.empty()) return;
  const std::size_t hb = static_cast<std::size_t>(std::min<std::uint64_t>(core.hold_back, old_len));
  mask_output(core, back_to_boundary(core.output, old_len - hb));
}

void find_markers(SessionCore& core, std::size_t look_back) {
  std::string_view out = core.output;
  if (core.pending_run && !core.pending_run->begin) {
    const std::size_t m = out.find(core.pending_run->begin_marker, look_back);
    if (m != std::string_view::npos) {
      const std::size_t lf = out.find('\n', m + core.pending_run->begin_marker.size());
      if (lf != std::string_view::npos) {
        core.pending_run->begin = core.output_base + lf + 1;
        core.run_output_pos = core.pending_run->begin;
      }
    }
  }
  if (!core.nested_runs.empty()) {
    for (const RegexCaptures& c : any_end_marker().captures_all(out.substr(look_back))) {
      const std::string id(*c.group(1));
      auto it = std::find(core.nested_runs.begin(), core.nested_runs.end(), id);
      if (it == core.nested_runs.end()) continue;
      core.nested_runs.erase(it);
      const std::uint64_t pos = core.output_base + look_back + c.span(0)->start;
      const std::int64_t status = status_or_minus_one(*c.group(2));
      PendingRun* run = core.pending_run ? &*core.pending_run : nullptr;
      if (run && run->begin && !run->end && *run->begin <= pos) {
        run->end = {pos, status};
        core.events.push_back(fmt::format(
            "the nested shell exited (status {}); back in the shell it was started from", status));
      }
    }
  }
  if (core.pending_run && core.pending_run->begin && !core.pending_run->end) {
    PendingRun& run = *core.pending_run;
    const std::uint64_t begin_idx =
        *run.begin > core.output_base ? *run.begin - core.output_base : 0;
    const std::size_t from = back_to_boundary(
        out, std::max<std::size_t>(look_back, static_cast<std::size_t>(
                                                  std::min<std::uint64_t>(begin_idx, out.size()))));
    if (auto c = run.end_pattern.captures(out, from)) {
      run.end = {core.output_base + c->span(0)->start, status_or_minus_one(*c->group(1))};
    }
  }
}

void note_tui_end(SessionCore& core) {
  if (core.tui_spans.size() >= 16) core.tui_spans.pop_front();
  core.tui_spans.push_back({core.tui_begin_pos, core.end_pos()});
  transcript_note(core, "tui-end");
}

void tui_transitions(SessionCore& core) {
  if (core.screen.alt_screen()) {
    if (!core.tui_reported) {
      core.tui_reported = true;
      core.tui_begin_pos = core.end_pos();
      transcript_note(core, "tui-begin");
    }
  } else if (core.tui_heuristic != core.tui_reported) {
    core.tui_reported = core.tui_heuristic;
    if (core.tui_reported) {
      core.tui_begin_pos = core.end_pos();
      transcript_note(core, "tui-begin");
    } else {
      note_tui_end(core);
    }
  }
}

void handle_prompt_mark(SessionCore& core, const PromptMark& mark) {
  core.prompt_seen = true;
  core.line_typed = false;
  core.idle_per_read_back = false;
  core.prompt_mark = PromptMarkAt{core.end_pos(), mark.status};
  core.sudo_expected = false;
  core.app_modes_seen = false;
  core.line_pending = false;
  if (core.interrupt_sent) {
    if (core.pending_run && !core.pending_run->end) {
      if (!core.pending_run->begin) {
        core.pending_run->begin = core.end_pos();
        core.run_output_pos = core.pending_run->begin;
      }
      core.pending_run->end = {core.end_pos(), mark.status.value_or(130)};
      core.events.emplace_back("command interrupted; the shell prompt is back");
    }
    core.interrupt_sent = false;
  }
  // The shell's prompt while the alternate screen is still on: the program that took it
  // ended without leaving it (killed, or a stray escape), and the shell is back.
  const bool left_alt = core.screen.alt_screen();
  if (left_alt) core.screen.leave_alt_screen();
  if (core.tui_heuristic && !core.screen.alt_screen()) {
    core.tui_heuristic = false;
    if (core.tui_reported) {
      core.tui_reported = false;
      note_tui_end(core);
    }
  }
  if (left_alt) tui_transitions(core);
}

void handle_part(SessionCore& core, std::string_view part, bool transitions_first,
                 SessionClock::time_point now) {
  core.screen.feed(part);
  update_screen_hash(core, now);
  const RedrawKind redraw = redraw_kind(part);
  if (redraw != RedrawKind::kNone) {
    if (core.redraws.size() >= 8) core.redraws.pop_front();
    core.redraws.push_back({now, static_cast<std::uint8_t>(redraw)});
  }
  bool detect = false;
  if (!core.prompt_seen) {
    if (classify_prompt(current_line(core.screen, core.secrets, core.own_in_flight())) ==
        PromptKind::kShell) {
      core.app_modes_seen = false;
    } else {
      detect = true;
    }
  } else {
    detect = core.line_typed;
  }
  if (!detect) {
    if (redraw == RedrawKind::kNone && core.tui_heuristic) core.tui_heuristic = false;
  } else if (redraw != RedrawKind::kNone && !core.tui_heuristic && !core.screen.alt_screen()) {
    const bool interactive = core.screen.app_cursor() || core.screen.bracketed_paste() ||
                             core.app_modes_seen || core.screen.mouse_reporting();
    if (count_recent_events(core, true, now) >= 2 ||
        (interactive && count_recent_events(core, false, now) >= 2)) {
      core.tui_heuristic = true;
      const std::uint64_t lines = core.screen.history_size();
      for (auto& [name, view] : core.agent_views) {
        view.scrollback_seen = lines;
        view.recent_scrollback.clear();
      }
    }
  }
  const std::string stripped = core.decoder.strip_controls(part);
  if (transitions_first) tui_transitions(core);
  const bool run_ended = core.pending_run && core.pending_run->end;
  push_output(core, stripped);
  // The run's end marker on the alternate screen: its command ended without leaving it.
  const bool left_alt =
      !run_ended && core.pending_run && core.pending_run->end && core.screen.alt_screen();
  if (left_alt) core.screen.leave_alt_screen();
  if (!transitions_first || left_alt) tui_transitions(core);
}

void handle_text(SessionCore& core, std::string_view piece, SessionClock::time_point now) {
  if (!core.idle_at_mark() && requests_app_mode(piece)) core.app_modes_seen = true;
  if (!core.screen.alt_screen()) {
    // Before a program takes the alternate screen: a resize while it runs cuts the main
    // screen's rows, and what it left of vorn's own lines would show after the program.
    const std::size_t entry = alt_screen_entry_at(piece);
    if (entry != std::string_view::npos) {
      if (entry > 0) handle_part(core, piece.substr(0, entry), false, now);
      scrub_own_lines(core, false);
      piece.remove_prefix(entry);
    }
  }
  const std::size_t split = alt_screen_exit_split(piece);
  if (split > 0) handle_part(core, piece.substr(0, split), false, now);
  if (split < piece.size()) handle_part(core, piece.substr(split), true, now);
}

bool contains_ci(std::string_view text, std::string_view word) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(word) != std::string::npos;
}

// The output since the last automatic answer.
std::string_view output_since_answer(const SessionCore& core) {
  std::size_t start = core.autofill_pos > core.output_base
                          ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                core.autofill_pos - core.output_base, core.output.size()))
                          : 0;
  while (start < core.output.size() && !utf8_is_boundary(core.output, start)) ++start;
  return std::string_view(core.output).substr(start);
}

std::optional<std::string> auto_response(SessionCore& core) {
  std::string line = current_line(core.screen, core.secrets, core.own_in_flight());
  line = trim_end_ws(line);
  if (line.empty()) return std::nullopt;
  if (core.autofill_kind) {
    const std::string_view since = output_since_answer(core);
    if (since.find('\n') == std::string_view::npos) return std::nullopt;
    if (*core.autofill_kind == "sudo" && !core.autofill_disabled &&
        (contains_ci(since, "try again") || contains_ci(since, "incorrect password") ||
         contains_ci(since, "authentication failure"))) {
      core.autofill_disabled = true;
      core.events.emplace_back(
          "stored sudo password was rejected; auto-fill disabled for this session");
      return std::nullopt;
    }
  }
  // Only the cursor's own row can be a prompt waiting for an answer. current_line falls
  // back to the row above a blank one, which right after an answer is the prompt just
  // answered: sudo ends the hidden line at once and says why it asks again only later.
  if (trim_ws(cursor_row_text(core.screen, core.secrets)).empty()) return std::nullopt;
  const std::string trimmed = trim_ws(line);
  if (!core.autofill_disabled && core.sudo_password &&
      is_sudo_prompt(trimmed, core.sudo_expected)) {
    core.autofill_pos = core.end_pos();
    core.autofill_kind = "sudo";
    core.sudo_expected = false;
    core.events.emplace_back("sudo password auto-filled");
    core.withhold(*core.sudo_password, core.end_pos());
    return *core.sudo_password + "\r";
  }
  for (const CompiledResponder& rule : core.responders) {
    if (!rule.regex.is_match(trimmed)) continue;
    // An answer to a password prompt is one as if an agent had typed it there.
    if (classify_prompt(trimmed) == PromptKind::kPassword || is_sudo_prompt(trimmed, true)) {
      core.withhold(rule.reply, core.end_pos());
    }
    core.autofill_pos = core.end_pos();
    core.autofill_kind = "rule";
    core.events.push_back("auto-responded to prompt matching " + quoted_literal(rule.pattern));
    return rule.enter ? rule.reply + "\r" : rule.reply;
  }
  return std::nullopt;
}

// The line the judgement falls back to, the row above a blank cursor row, is a prompt
// that an automatic answer has answered when nothing but white space (the answer's
// line end) came since the answer: the program is checking the answer (sudo ends the
// hidden line at once and checks the password only then), not waiting for one.
bool answered_prompt_above_cursor(const SessionCore& core) {
  if (!core.autofill_kind) return false;
  if (!trim_ws(cursor_row_text(core.screen, core.secrets)).empty()) return false;
  return output_since_answer(core).find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

bool input_echoed(const SessionCore& core, std::uint64_t mark, std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end;
    const char32_t c = utf8_next(text, next);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) break;
    end = next;
  }
  // The echo of a secret value stands masked in the output, as the typed text is here.
  const std::string masked = mask_secret_bytes(text.substr(0, end), core.secrets);
  const std::string probe = trim_ws(first_chars(masked, 16));
  if (probe.empty()) return true;
  std::string since;
  for (char c : std::string_view(core.output).substr(core.buffer_index(mark))) {
    if (c != '\r' && c != '\n') since += c;
  }
  return since.find(probe) != std::string::npos;
}

void judge_held_input(SessionCore& core, bool last) {
  // Output that comes without the echo (a program that took the input and printed on)
  // is no longer held back: the echo comes first, and a buffer cut would lose it.
  constexpr std::uint64_t kHeldOutputBytes = 64 * 1024;
  const auto& hold = core.transcript_hold;
  if (!hold || hold->echoed) return;
  if (input_echoed(core, hold->pos, hold->text)) {
    write_held_note(core, true);
  } else if (last || core.end_pos() - hold->pos > kHeldOutputBytes) {
    write_held_note(core, false);
  }
}

void scrub_own_lines(SessionCore& core, bool with_history) {
  Terminal& t = core.screen;
  if (t.alt_screen()) return;
  // The history's lines, as judged alone; the one that goes on into the screen's first
  // row is judged with the screen below.
  const std::size_t lines = with_history ? t.history_size() : 0;
  std::vector<std::vector<ScreenCell>> history(lines);
  for (std::size_t i = 0; i < lines; ++i) history[i] = t.history_row(i);
  const RowCells history_cells = [&](std::size_t i) -> const std::vector<ScreenCell>& {
    return history[i];
  };
  std::vector<RowEdit> history_edits;
  for (const OwnLine& line : find_own_lines(
           lines, history_cells, [&](std::size_t i) { return t.history_row_wraps(i); }, {},
           lines)) {
    if (!line.settled || (line.last + 1 == lines && t.history_row_wraps(line.last))) continue;
    const std::size_t first = line.blank_before ? line.first - 1 : line.first;
    history_edits.push_back({first, line.last + 1 - first, line.typed});
  }
  const ScreenGrid grid = t.grid();
  const std::size_t lead = grid.lead.size();
  const std::size_t rows = std::min<std::size_t>(grid.rows, grid.cells.size());
  const RowCells cells = [&](std::size_t r) -> const std::vector<ScreenCell>& {
    return r < lead ? grid.lead[r] : grid.cells[r - lead];
  };
  auto wraps = [&](std::size_t r) {
    return r < lead || (r - lead < grid.wraps.size() && grid.wraps[r - lead]);
  };
  std::size_t text_end = lead + rows;
  while (text_end > lead && trim_ws(row_plain_text(cells(text_end - 1), 0, grid.cols)).empty()) {
    --text_end;
  }
  std::vector<RowEdit> row_edits;
  const std::size_t history_end = t.history_size();
  for (const OwnLine& line :
       find_own_lines(lead + rows, cells, wraps, core.own_in_flight(), text_end)) {
    if (!line.settled || line.last < lead) continue;
    std::size_t first = line.first;
    if (first < lead) {
      // Begun in the history: that part goes from there, the rest from the screen.
      history_edits.push_back({history_end - lead + first, lead - first, std::nullopt});
      first = lead;
    } else if (line.blank_before && first > lead) {
      --first;
    }
    row_edits.push_back({first - lead, line.last + 1 - first, line.typed});
  }
  t.edit_rows(std::move(row_edits));
  // What each agent has seen of the history moves with the lines before it: an edit it
  // has seen whole counts with the lines its text takes, one it saw a part of without.
  const std::size_t cols = std::max<std::size_t>(t.cols(), 1);
  for (auto& [name, view] : core.agent_views) {
    std::uint64_t seen = view.scrollback_seen;
    for (const RowEdit& e : history_edits) {
      if (e.first >= view.scrollback_seen) continue;
      const std::uint64_t taken = std::min<std::uint64_t>(e.count, view.scrollback_seen - e.first);
      seen -= std::min(seen, taken);
      if (e.text && e.first + e.count <= view.scrollback_seen) {
        seen += std::max<std::size_t>(1, (char_count(*e.text) + cols - 1) / cols);
      }
    }
    view.scrollback_seen = seen;
  }
  t.edit_history(std::move(history_edits));
}

void push_output(SessionCore& core, std::string_view text) {
  if (text.empty()) return;
  const std::size_t old_len = core.output.size();
  core.output.append(text);
  mask_tail(core, old_len);
  find_markers(core, back_to_boundary(core.output, old_len > 128 ? old_len - 128 : 0));
  judge_held_input(core, false);
  flush_transcript(core, false);
  if (core.output.size() > kOutputCapBytes) {
    const std::size_t cut = back_to_boundary(core.output, core.output.size() - kOutputKeepBytes);
    flush_transcript(core, true);
    core.output.erase(0, cut);
    core.output_base += cut;
  }
}

void restore_pane_history(SessionCore& core, PaneHistory history, bool at_prompt) {
  mask_secret_bytes_in_place(history.text, core.secrets);
  core.output = std::move(history.text);
  core.output_base = 0;
  const std::uint64_t input = std::min(history.input_at, core.output.size());
  core.input_pos = core.expect_pos = input;
  core.transcript_pos = core.end_pos();
  if (at_prompt) {
    const std::size_t lf = core.output.rfind('\n');
    core.prompt_mark = PromptMarkAt{lf == std::string::npos ? 0 : lf + 1, std::nullopt};
  }
  // Where a run's output begins: after its begin marker's line, as the reader finds it.
  const auto output_of = [&](const std::string& id) -> std::optional<std::uint64_t> {
    const std::size_t at = core.output.rfind("__VORN_B_" + id);
    const std::size_t lf = at == std::string::npos ? at : core.output.find('\n', at);
    if (lf == std::string::npos) return std::nullopt;
    return lf + 1;
  };
  if (history.pending_run) {
    if (const auto begin = output_of(*history.pending_run)) {
      // Who started it is not known here: whoever collects its end consumes it.
      PendingRun run = PendingRun::make(*history.pending_run, std::string());
      run.begin = *begin;
      if (auto c = run.end_pattern.captures(core.output, static_cast<std::size_t>(*begin))) {
        run.end = {c->span(0)->start, status_or_minus_one(*c->group(1))};
      }
      core.pending_run = std::move(run);
    }
  }
  if (history.input_run) {
    if (const auto begin = output_of(*history.input_run); begin && *begin >= input) {
      core.input_was_run = true;
      core.run_output_pos = begin;
    }
  }
  core.idle_per_read_back = at_prompt && (!core.pending_run || core.pending_run->end);
}

StateJudgement judge_state(const SessionCore& core, SessionClock::duration quiet_window,
                           SessionClock::time_point now) {
  StateJudgement j;
  j.line = current_line(core.screen, core.secrets, core.own_in_flight());
  if (core.closed) {
    j.state = core.connection_lost ? SessionState::kDisconnected : SessionState::kExited;
    return j;
  }
  if (core.detached) {
    j.state = SessionState::kDisconnected;
    return j;
  }
  const auto quiet =
      now > core.last_output_at ? now - core.last_output_at : SessionClock::duration::zero();
  if (core.idle_at_mark() && !core.screen.alt_screen()) {
    j.prompt = PromptKind::kShell;
    const SessionClock::duration need = std::min<SessionClock::duration>(quiet_window, 150ms);
    j.state = quiet >= need || core.idle_per_read_back ? SessionState::kWaitingInput
                                                       : SessionState::kRunning;
    return j;
  }
  std::optional<PromptKind> kind = classify_prompt(j.line);
  if (kind && answered_prompt_above_cursor(core)) kind.reset();
  if (kind == PromptKind::kShell && core.prompt_seen && quiet < kUnmarkedPromptQuiet) kind.reset();
  if (quiet < quiet_window) {
    j.state = SessionState::kRunning;
    j.prompt = kind;
  } else if (kind) {
    j.state = SessionState::kWaitingInput;
    j.prompt = kind;
  } else if (quiet >= 2s) {
    j.state = SessionState::kQuiet;
  } else {
    j.state = SessionState::kRunning;
  }
  return j;
}

std::optional<std::string> process_output(SessionCore& core, std::string_view bytes,
                                          SessionClock::time_point now) {
  const std::string text = core.decoder.decode_chunk(bytes);
  if (const auto& fallback = core.decoder.detected_encoding();
      fallback && !core.notes_given.contains("gbk")) {
    core.notes_given.insert("gbk");
    core.events.push_back(fmt::format(
        "some output was not UTF-8 and was decoded as {0}; if the host uses {0} throughout: "
        "`vorn host edit <host> --encoding {0}`",
        *fallback));
  }
  for (const MarkSegment& seg : scan_prompt_marks(core.marker_scan, text)) {
    if (const auto* mark = std::get_if<PromptMark>(&seg)) {
      handle_prompt_mark(core, *mark);
    } else {
      handle_text(core, std::get<std::string>(seg), now);
    }
  }
  core.last_output_at = now;
  return auto_response(core);
}

bool prompt_drawn(const SessionCore& core) {
  return core.idle_at_mark() && !trim_ws(cursor_row_text(core.screen, core.secrets)).empty();
}

std::optional<PromptKind> classify_prompt_line(const SessionCore& core) {
  return classify_prompt(current_line(core.screen, core.secrets, core.own_in_flight()));
}

void update_screen_hash(SessionCore& core, SessionClock::time_point now) {
  if (auto hash = core.screen.fingerprint_if_damaged(); hash && *hash != core.screen_hash) {
    core.screen_hash = *hash;
    core.screen_changed_at = now;
  }
}

std::size_t count_recent_events(const SessionCore& core, bool full_only,
                                SessionClock::time_point now) {
  std::size_t n = 0;
  for (const RedrawRecord& r : core.redraws) {
    const bool recent = r.at > now || now - r.at < 10s;
    if (recent && (!full_only || r.kind == 1)) ++n;
  }
  return n;
}

}  // namespace vorn
