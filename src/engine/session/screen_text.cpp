/*
 * Turns a grid of terminal cells into the text an agent is shown, with vorn's own lines taken out
 * and secret values masked. A snapshot goes through screen_lines, which renders the grid, has
 * find_own_lines judge which rows are vorn's own, and flags or rewrites those; join_screen_lines
 * then drops the flagged rows and masks the rest, one wrapped line at a time. Judging and masking
 * both need to know which rows wrap, so they run before the rows become one string. The
 * fingerprint steps and the raw offset search stand beside that path, and nothing is kept between
 * calls.
 */
#include "engine/session/screen_text.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "engine/session/markers.hpp"

namespace vorn {
namespace {

constexpr std::string_view kMarkOpen = "\u00ab";
constexpr std::string_view kMarkClose = "\u00bb";

bool is_blank_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_unicode_white_space(utf8_next(text, pos))) return false;
  }
  return true;
}

struct StyleKey {
  CellColor background;
  bool inverse;
  bool operator==(const StyleKey&) const = default;
};

// With a 64-bit size_t the shifts give each field its own bits (inverse at 0, blue from 1, up to
// kind from 33), so different styles do not collide.
struct StyleHash {
  std::size_t operator()(const StyleKey& k) const {
    const auto& c = k.background;
    return (static_cast<std::size_t>(c.kind) << 33) ^ (static_cast<std::size_t>(c.index) << 25) ^
           (static_cast<std::size_t>(c.red) << 17) ^ (static_cast<std::size_t>(c.green) << 9) ^
           (static_cast<std::size_t>(c.blue) << 1) ^ static_cast<std::size_t>(k.inverse);
  }
};

StyleKey style_of(const ScreenCell& cell) { return {cell.background, cell.inverse}; }

// A cell never written counts as one space, which keeps the columns after it in place. The view
// points into the cell, so the cell must outlive it.
std::string_view cell_text(const ScreenCell& cell) {
  return cell.text.empty() ? std::string_view(" ") : std::string_view(cell.text);
}

void trim_end(std::string& line) { line.resize(trim_end_unicode_whitespace(line).size()); }

}  // namespace

std::string screen_to_text(const ScreenGrid& grid) {
  std::string out;
  if (grid.rows == 0) return out;
  out.reserve(static_cast<std::size_t>(grid.rows) * (grid.cols + 1u));
  const std::size_t rows = std::min<std::size_t>(grid.rows, grid.cells.size());

  std::unordered_map<StyleKey, std::size_t, StyleHash> counts;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto& row = grid.cells[r];
    for (std::size_t c = 0; c < row.size() && c < grid.cols; ++c) {
      // Blank cells have no vote: a screen that is mostly empty background would otherwise make
      // its few words the exception and mark them all.
      if (!row[c].text.empty() && !is_blank_text(row[c].text)) ++counts[style_of(row[c])];
    }
  }
  std::optional<StyleKey> dominant;
  std::size_t best = 0;
  for (const auto& [style, count] : counts) {
    if (count > best) best = count, dominant = style;
  }

  // Runs to grid.rows, not to the rows that have cells, so a row without cells still gives an
  // empty line and line numbers match screen rows.
  for (std::size_t r = 0; r < grid.rows; ++r) {
    std::string line;
    std::string pending;
    bool marked = false;
    if (r < rows) {
      const auto& row = grid.cells[r];
      for (std::size_t c = 0; c < row.size() && c < grid.cols; ++c) {
        const ScreenCell& cell = row[c];
        if (cell.right_half) continue;
        const std::string_view text = cell_text(cell);
        // Blanks wait in `pending` until the next visible cell shows on which side of a mark they
        // belong. With a normal "ab", a space and an inverse "c", the space goes before the
        // opening mark: ab «c».
        if (is_blank_text(text)) {
          pending += text;
          continue;
        }
        const bool plain = !dominant || style_of(cell) == *dominant;
        if (!plain && !marked) {
          line += pending;
          line += kMarkOpen;
          marked = true;
        } else if (plain && marked) {
          line += kMarkClose;
          line += pending;
          marked = false;
        } else {
          line += pending;
        }
        pending.clear();
        line += text;
      }
    }
    // A run still open at the row's end is closed here, so marks pair up within a row. Blanks
    // still pending are dropped, which keeps them out of the marks.
    if (marked) line += kMarkClose;
    trim_end(line);
    out += line;
    out += '\n';
  }
  return out;
}

std::string row_plain_text(const std::vector<ScreenCell>& row, std::size_t begin, std::size_t end) {
  std::string line;
  for (std::size_t c = begin; c < end && c < row.size(); ++c) {
    if (row[c].right_half) continue;
    line += cell_text(row[c]);
  }
  trim_end(line);
  return line;
}

namespace {
std::size_t next_boundary(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !utf8_is_boundary(text, pos)) ++pos;
  return pos;
}
}  // namespace

// An `n` of 0 gives offset 0, since even the empty prefix is long enough.
std::size_t raw_offset_for_rendered(std::string_view raw, std::size_t n) {
  // Binary search over byte positions, each probe rounded up to a character boundary:
  // the smallest position whose prefix renders to at least n bytes. (Probing with the
  // rounded midpoint as a bound can stall when it lands on the upper bound.)
  std::size_t low = 0;
  std::size_t high = raw.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (apply_terminal_line_edits(raw.substr(0, next_boundary(raw, mid))).size() >= n) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  // The search ends on a byte position, which may lie inside a character. For a lone three-byte
  // character and n = 3, `low` stops at 1, because that probe was rounded up to 3; the same
  // rounding here returns 3.
  return next_boundary(raw, low);
}

// The value goes in as four bytes, lowest first, so the result does not depend on the machine's
// byte order.
std::uint64_t fingerprint_add_value(std::uint64_t hash, std::uint32_t v) {
  // FNV-1a; only equality of fingerprints matters.
  for (int shift = 0; shift < 32; shift += 8) {
    hash ^= (v >> shift) & 0xFFu;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Digits all hash as "0" and spinner glyphs as "*", so 12:59 and 13:00 are equal. The number of
// characters still counts: 9 turning into 10 changes the fingerprint.
std::uint64_t fingerprint_add_char(std::uint64_t hash, char32_t c) {
  if (c >= U'0' && c <= U'9') {
    c = U'0';
  } else if ((c >= 0x25D0 && c <= 0x25D3) || (c >= 0x2800 && c <= 0x28FF) ||
             (c >= 0x2722 && c <= 0x274B) || c == 0x00B7 || c == 0x2022 || c == 0x2219 ||
             c == 0x22C5) {
    c = U'*';
  }
  return fingerprint_add_value(hash, static_cast<std::uint32_t>(c));
}

std::uint64_t screen_fingerprint(std::string_view screen_text) {
  std::uint64_t hash = kFingerprintStart;
  std::size_t pos = 0;
  while (pos < screen_text.size()) hash = fingerprint_add_char(hash, utf8_next(screen_text, pos));
  return hash;
}

std::string wrapped_row_text(const std::vector<ScreenCell>& row) {
  std::string line;
  for (const ScreenCell& cell : row) {
    if (!cell.right_half) line += cell_text(cell);
  }
  return line;
}

namespace {

// One past the last row that shows anything.
std::size_t last_text_row(const std::vector<ScreenLine>& lines) {
  std::size_t n = lines.size();
  while (n > 0 && trim_end_unicode_whitespace(lines[n - 1].text).empty()) --n;
  return n;
}

}  // namespace

std::vector<OwnLine> find_own_lines(std::size_t count, const RowCells& cells,
                                    const std::function<bool(std::size_t)>& wraps,
                                    OwnInFlight in_flight, std::size_t text_end) {
  std::vector<OwnLine> found;
  // Trimmed text, used for judging and for a line's last row; rows that go on are joined untrimmed
  // below, since blanks at their end are part of the line.
  auto plain = [&](std::size_t r) {
    const std::vector<ScreenCell>& row = cells(r);
    return row_plain_text(row, 0, row.size());
  };
  std::size_t first = 0;
  while (first < count) {
    // A row filled to its last column may have wrapped or just ended there: a marker
    // line starts a line of its own (the row above may be the command's output), and a
    // line of vorn's own that is complete ends where it is.
    std::string joined;
    std::size_t last = first;
    while (true) {
      std::string whole = joined + plain(last);
      if (last + 1 >= count || !wraps(last) || last - first + 1 >= kMaxWrappedRows) {
        joined = std::move(whole);
        break;
      }
      // A row starting with __VORN_E_ may already pass as a whole line while its digits go on
      // below. A next row of digits alone, such as "27", is therefore joined instead of starting a
      // line of its own.
      const std::string next = plain(last + 1);
      const bool status_goes_on =
          whole.starts_with("__VORN_E_") && !next.empty() &&
          std::all_of(next.begin(), next.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (is_marker_line(next) || (is_whole_own_line(whole) && !status_goes_on)) {
        joined = std::move(whole);
        break;
      }
      joined += wrapped_row_text(cells(last));
      ++last;
    }
    OwnLine line;
    line.first = first;
    line.last = last;
    line.typed = run_echo_as_typed(joined);
    if (!line.typed) line.partial = echo_in_progress(joined, in_flight.echo);
    // Only the last line the shell printed can be a marker still coming.
    line.coming = in_flight.marker && last + 1 == text_end && may_become_marker_line(joined);
    if (line.typed || line.partial || line.coming || is_own_line(joined)) {
      // A typed echo is settled at once; anything still partial or coming is not, even if its text
      // so far would pass as whole.
      line.settled = line.typed || (!line.partial && !line.coming && is_whole_own_line(joined));
      if (line.partial) line.partial_text = joined.substr(0, *line.partial);
      // The run line prints a line break before its end marker.
      line.blank_before = first > 0 && joined.starts_with("__VORN_E_") &&
                          (found.empty() || found.back().last + 1 < first) &&
                          trim_end_unicode_whitespace(plain(first - 1)).empty();
      found.push_back(std::move(line));
    }
    first = last + 1;
  }
  return found;
}

// Each row is rebuilt from the joined line. Rows "pass=hun" and "ter2 ok" with the secret hunter2
// join with the value at 5 to 12: the first becomes "pass=******", the second " ok".
void mask_wrapped_rows(std::span<std::string> rows, std::span<const std::string> secrets,
                       std::string_view before, std::string_view after, bool at_cursor) {
  if (secrets.empty() || rows.empty()) return;
  std::string joined(before);
  std::vector<std::size_t> starts;
  for (const std::string& row : rows) {
    starts.push_back(joined.size());
    joined += row;
  }
  const std::size_t shown_end = joined.size();
  joined += after;
  // The rebuilding below walks the spans once from left to right, so they must be in ascending
  // order and must not overlap.
  auto spans = secret_spans(joined, secrets);
  if (at_cursor) {
    const std::size_t coming =
        secret_start_at_end(std::string_view(joined).substr(0, shown_end), secrets);
    if (coming > 0) {
      std::size_t begin = shown_end - coming;
      // Spans reaching into the unfinished value are merged with it to keep that order: with the
      // text ending at 20, a start at 14 and a span 10 to 16 become 10 to 20. Ending at shown_end
      // is enough, as no row holds text beyond it.
      while (!spans.empty() && spans.back().second > begin) {
        begin = std::min(begin, spans.back().first);
        spans.pop_back();
      }
      spans.emplace_back(begin, shown_end);
    }
  }
  if (spans.empty()) return;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t a = starts[i];
    const std::size_t b = a + rows[i].size();
    std::string out;
    std::size_t pos = a;
    for (const auto& [begin, end] : spans) {
      if (end <= a || begin >= b) continue;
      out.append(joined, pos, std::max(begin, a) - pos);
      // The mask is written once, in the row where the value begins; the first row also takes it
      // for a value that began in `before`, which has no row here.
      if (begin >= a || i == 0) out += kSecretMask;
      pos = std::min(end, b);
    }
    out.append(joined, pos, b - pos);
    rows[i] = std::move(out);
  }
}

std::vector<ScreenLine> screen_lines(const ScreenGrid& grid, OwnInFlight in_flight) {
  const std::size_t rows = std::min<std::size_t>(grid.rows, grid.cells.size());
  std::vector<ScreenLine> out;
  const std::string rendered = screen_to_text(grid);
  for (std::string_view line : split_lines(rendered)) {
    if (out.size() == rows) break;
    out.push_back({std::string(line), false});
  }
  // From here on rows are indexed by number, so there must be exactly one entry per row, however
  // the final LF was split.
  out.resize(rows);
  for (std::size_t r = 0; r < rows && r < grid.wraps.size(); ++r) out[r].wraps = grid.wraps[r];
  // Text right of the cursor means the row does not end there, so a value's start at its end is
  // not taken as one still arriving.
  if (grid.cursor && grid.cursor->first < rows) {
    const std::vector<ScreenCell>& row = grid.cells[grid.cursor->first];
    out[grid.cursor->first].at_cursor =
        trim_end_unicode_whitespace(row_plain_text(row, grid.cursor->second, grid.cols)).empty();
  }
  if (rows > 0) {
    for (const std::vector<ScreenCell>& line : grid.lead) {
      out[0].wrapped_from += wrapped_row_text(line);
    }
  }
  // The history lines that wrap into the first row come first, so that a line of vorn's
  // own that began above the screen is judged whole.
  const std::size_t lead = grid.lead.size();
  const std::size_t text_end = lead + last_text_row(out);
  // The return type must be spelled out: a deduced one would copy the row, and RowCells would hand
  // out a reference to that temporary.
  auto cells = [&](std::size_t r) -> const std::vector<ScreenCell>& {
    return r < lead ? grid.lead[r] : grid.cells[r - lead];
  };
  auto wraps = [&](std::size_t r) {
    return r < lead || (r - lead < grid.wraps.size() && grid.wraps[r - lead]);
  };
  for (const OwnLine& line : find_own_lines(lead + rows, cells, wraps, in_flight, text_end)) {
    if (line.last < lead) continue;
    // A line that began in the history is cut to its visible part: with two lead rows, a line on
    // rows 1 to 3 flags screen rows 0 and 1.
    const std::size_t top = std::max(line.first, lead) - lead;
    for (std::size_t r = top; r <= line.last - lead; ++r) out[r].own = true;
    if (line.typed) {
      // The whole echo now stands in its top visible row, whose entry is replaced after the
      // flagging. That clears `own`, and also `wraps` and `wrapped_from`, so the text is not
      // joined to rows or history it already includes.
      out[top] = {*line.typed, false};
    } else if (line.partial_text && !trim_end_unicode_whitespace(*line.partial_text).empty()) {
      out[top] = {*line.partial_text, false};
    }
    // The blank row is flagged when it is on the screen; for a line starting at or above the first
    // screen row there is none to flag.
    if (line.blank_before && line.first > lead) out[line.first - lead - 1].own = true;
  }
  return out;
}

std::string join_screen_lines(std::span<const ScreenLine> lines,
                              std::span<const std::string> secrets) {
  std::string joined;
  bool first = true;
  std::vector<std::string> rows;  // the rows of one wrapped line
  std::string_view before;
  bool at_cursor = false;
  // Masks the collected rows as one line before they are joined, so a value split by a wrap is
  // found whole.
  auto flush = [&] {
    mask_wrapped_rows(rows, secrets, before, {}, at_cursor);
    at_cursor = false;
    for (std::string& row : rows) {
      if (!first) joined += '\n';
      joined += row;
      first = false;
    }
    rows.clear();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ScreenLine& line = lines[i];
    if (line.own) continue;
    if (rows.empty()) before = line.wrapped_from;
    rows.push_back(line.text);
    // The last row collected decides, since a value still arriving can only be at the line's end.
    at_cursor = line.at_cursor;
    // A vorn row also ends the line: its text is left out, and joining across it would put
    // together rows that do not follow each other.
    if (!line.wraps || i + 1 == lines.size() || lines[i + 1].own) flush();
  }
  flush();
  // The collapse sees masked rows, so neighbours that differ only in their secret values count as
  // identical. The second masking looks at the joined text, across rows that were masked as
  // separate lines.
  return mask_secret_values(collapse_identical_rows(joined), secrets);
}

std::string snapshot_screen_text(const ScreenGrid& grid, std::span<const std::string> secrets,
                                 OwnInFlight in_flight) {
  return join_screen_lines(screen_lines(grid, in_flight), secrets);
}

}  // namespace vorn
