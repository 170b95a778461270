#pragma once
// The pure steps of what an agent is shown of a session: the unread output range with
// full-screen stretches left out, marker lines removed, and the screen without the run
// line's echo and the prompt hook's lines.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/session/markers.hpp"

namespace vorn {

struct ScreenGrid;

/// Where a full-screen program's output lies: absolute positions [begin, end).
struct TuiSpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool operator==(const TuiSpan&) const = default;
};

struct SpanCopy {
  std::string text{};
  bool skipped = false;  // at least one span lay in the range and was left out
};

/// The buffer's text (first byte at absolute `base`) from `start` to `stop`, without
/// the parts inside `spans` (in order; the last may be open, ending at UINT64_MAX).
/// Positions before the buffer are its first byte; every cut lands on a character
/// boundary.
SpanCopy copy_without_spans(std::string_view buffer, std::uint64_t base, std::uint64_t start,
                            std::uint64_t stop, std::span<const TuiSpan> spans);

/// The text without vorn's own lines: the begin and end marker lines ("__VORN_B_id",
/// "__VORN_E_id_status") and the echo of the lines vorn types itself (the prompt hook,
/// run lines, the locale switch), each with the LF after it.
std::string remove_marker_lines(std::string_view text);

/// A text with vorn's own lines left out, as an expect searches it.
struct MarkerFreeText {
  std::string text{};
  /// Each line left out: where it was in `text`, and its length.
  std::vector<std::pair<std::size_t, std::size_t>> cuts{};
  /// The position in the original text of position `n` in `text`; a line left out at
  /// `n` lies after it.
  std::size_t original_offset(std::size_t n) const;
};

/// The output as an expect searches it: `raw` (as it came, with the CRs and backspaces
/// that apply_terminal_line_edits resolves) rendered, without vorn's own lines as
/// remove_marker_lines leaves them out; a line is also vorn's when its raw form shows it
/// where the rendering does not. A last line without its end is left out until its line
/// ends or it goes on otherwise while it may still become the echo of a line vorn types
/// (it ends in the start of one, two characters or more) and, with `marker_due`, while
/// it may still become a marker line (it begins with "__VORN_" or is the start of it).
MarkerFreeText without_marker_lines(std::string_view raw, bool marker_due);

/// The screen text as agents see it: while a run is pending only the lines after the
/// last one holding its begin marker; vorn's own lines left out and a run line's echo
/// shown as the command (screen_lines, with `in_flight`); identical rows collapsed;
/// secret values masked.
std::string agent_screen_text(const ScreenGrid& grid,
                              const std::optional<std::string>& begin_marker,
                              std::span<const std::string> secrets, OwnInFlight in_flight = {});

}  // namespace vorn
