// What an agent is given of a session's output and screen.

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "engine/session/session_output.hpp"

namespace vorn {

namespace {

// Where the last line between the two positions begins (just after its LF; `start`
// when the range holds no LF).
std::uint64_t last_line_start(const SessionCore& core, std::uint64_t start, std::uint64_t stop) {
  const std::size_t a = core.buffer_index(start);
  const std::size_t b = core.buffer_index(stop);
  if (b <= a) return stop;
  const std::size_t lf = std::string_view(core.output).substr(a, b - a).rfind('\n');
  return lf == std::string_view::npos ? start : core.output_base + a + lf + 1;
}

}  // namespace

CollectedOutput collect_output(SessionCore& core, const std::string& agent) {
  flush_transcript(core, true);
  const std::uint64_t end = core.end_pos();
  AgentView& view = agent_view(core, agent);
  std::uint64_t start = view.read_pos;
  CollectedOutput out;
  PendingRun* run = core.pending_run ? &*core.pending_run : nullptr;
  if (run && !run->begin) {
    view.read_pos = end;
    return out;
  }
  std::uint64_t stop = end;
  bool consume = true;
  if (run && run->end) {
    start = std::max(start, *run->begin);
    stop = std::max(run->end->first, start);
    out.completed = true;
    out.exit_code = run->end->second;
    consume = run->agent.empty() || run->agent == agent;
  } else {
    if (run) start = std::max(start, *run->begin);
    if (core.idle_at_mark() && core.prompt_mark && core.prompt_mark->pos >= start &&
        core.prompt_mark->pos < end) {
      stop = core.prompt_mark->pos;
    }
    // While an end marker is due, a last line that may be its start waits for its line
    // break: shown now it could be the marker, skipped it would be lost if it is not.
    if ((run && !run->end) || !core.nested_runs.empty()) {
      const std::uint64_t line = last_line_start(core, start, stop);
      const std::size_t from = core.buffer_index(line);
      const std::string_view last =
          std::string_view(core.output).substr(from, core.buffer_index(stop) - from);
      if (may_become_marker_line(apply_terminal_line_edits(last))) {
        stop = line;
        consume = false;
      }
    }
    // A secret split between two reads of the channel is masked once its rest has come;
    // its start waits for that here, and is never shown in clear.
    if (stop == end) {
      const std::size_t held = secret_start_at_end(
          std::string_view(core.output).substr(core.buffer_index(start)), core.secrets);
      if (held > 0) {
        stop = end - held;
        consume = false;
      }
    }
  }
  std::string dropped;
  if (start < core.output_base) {
    dropped = fmt::format("[vorn: {} bytes of output dropped from memory; see `session log`]\n",
                          core.output_base - start);
  }
  std::vector<TuiSpan> spans(core.tui_spans.begin(), core.tui_spans.end());
  if (core.tui_reported)
    spans.push_back({core.tui_begin_pos, std::numeric_limits<std::uint64_t>::max()});
  SpanCopy copy = copy_without_spans(core.output, core.output_base, start, stop, spans);
  std::string text = remove_marker_lines(apply_terminal_line_edits(copy.text));
  if (copy.skipped && !core.tui_reported) {
    core.events.emplace_back(
        "full-screen program output left out (its screens were returned while it ran)");
  }
  view.read_pos = consume ? end : stop;
  if (out.completed) {
    if (consume) core.pending_run.reset();
    if (!text.empty() && text.back() == '\n') text.pop_back();
  } else {
    out.exit_code.reset();
  }
  out.output = dropped + text;
  return out;
}

std::string session_screen_text(const SessionCore& core) {
  std::optional<std::string> marker;
  if (core.pending_run) marker = core.pending_run->begin_marker;
  return agent_screen_text(core.screen.grid(), marker, core.secrets, core.own_in_flight());
}

}  // namespace vorn
