// The only user of libvterm. What libvterm 0.1.4 does not give, measured:
// - an OSC split across two writes is lost (split CSI and UTF-8 survive), so feed()
//   holds back any sequence or character the data ends inside;
// - the application-cursor and bracketed-paste modes have no getter, so DECSET 1 and
//   2004 are followed here as the bytes go by;
// - the history is ours: libvterm hands lines over with sb_pushline and asks for them
//   back with sb_popline when the screen grows;
// - device-attribute and status replies would be written to the output buffer; the
//   output callback drops them;
// - a full reset (RIS) resets the state's modes but leaves the screen showing the
//   alternate buffer, and the state never says it left: the alternate screen is left
//   first here, as a terminal's reset does.

#include "engine/session/terminal.hpp"

#include <vterm.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "engine/session/session_texts.hpp"

namespace vorn {
namespace {

// An unterminated OSC/DCS longer than this is applied as it stands, so a stray opener
// cannot hold output back for long.
constexpr std::size_t kMaxHeldBytes = 4096;

std::uint16_t at_least_one(std::uint16_t v) { return v == 0 ? 1 : v; }

ScreenCell convert_cell(const VTermScreenCell& in) {
  ScreenCell out;
  if (in.chars[0] == static_cast<std::uint32_t>(-1)) {
    out.right_half = true;
  } else {
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && in.chars[i] != 0; ++i) {
      utf8_append(out.text, static_cast<char32_t>(in.chars[i]));
    }
  }
  if (VTERM_COLOR_IS_DEFAULT_BG(&in.bg)) {
    out.background.kind = CellColor::Kind::kDefault;
  } else if (VTERM_COLOR_IS_INDEXED(&in.bg)) {
    out.background.kind = CellColor::Kind::kIndexed;
    out.background.index = in.bg.indexed.idx;
  } else {
    out.background.kind = CellColor::Kind::kRgb;
    out.background.red = in.bg.rgb.red;
    out.background.green = in.bg.rgb.green;
    out.background.blue = in.bg.rgb.blue;
  }
  out.inverse = in.attrs.reverse != 0;
  return out;
}

bool is_blank_cell(const VTermScreenCell& c) { return c.chars[0] == 0 || c.chars[0] == U' '; }

// A cell holding one character (none: a cell never written) in the default colours.
VTermScreenCell plain_cell(std::uint32_t ch) {
  VTermScreenCell cell{};
  cell.chars[0] = ch;
  cell.width = 1;
  vterm_color_indexed(&cell.fg, 7);
  cell.fg.type |= VTERM_COLOR_DEFAULT_FG;
  vterm_color_indexed(&cell.bg, 0);
  cell.bg.type |= VTERM_COLOR_DEFAULT_BG;
  return cell;
}

enum class Scan : std::uint8_t { kGround, kEsc, kEscIntermediate, kCsi, kString, kStringEsc };

}  // namespace

struct Terminal::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  std::deque<std::vector<VTermScreenCell>> history;  // oldest first, trailing blanks cut
  std::deque<bool> history_wraps;  // per history line: its last column was written
  std::string held;                // an incomplete sequence or character awaiting its rest
  std::vector<std::size_t> resets;  // where the data complete_prefix scanned holds RIS
  bool alt = false;
  bool app_cursor = false;
  bool bracketed_paste = false;
  bool mouse = false;
  bool damaged = true;

  static int on_damage(VTermRect, void* user) {
    static_cast<Impl*>(user)->damaged = true;
    return 1;
  }
  static int on_prop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) {
      self->alt = val->boolean != 0;
      self->damaged = true;
    } else if (prop == VTERM_PROP_MOUSE) {
      self->mouse = val->number != VTERM_PROP_MOUSE_NONE;
    }
    return 1;
  }
  static int on_pushline(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    // A line filled to its last column keeps its blanks: it may go on in the next one.
    const bool wraps = cols > 0 && cells[cols - 1].chars[0] != 0;
    int used = cols;
    while (!wraps && used > 0 && is_blank_cell(cells[used - 1])) --used;
    self->history.emplace_back(cells, cells + used);
    self->history_wraps.push_back(wraps);
    if (self->history.size() > kTerminalHistoryLines) {
      self->history.pop_front();
      self->history_wraps.pop_front();
    }
    return 1;
  }
  static int on_popline(int cols, VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->history.empty()) return 0;
    const auto& line = self->history.back();
    const VTermScreenCell blank = plain_cell(0);
    for (int c = 0; c < cols; ++c) {
      cells[c] =
          static_cast<std::size_t>(c) < line.size() ? line[static_cast<std::size_t>(c)] : blank;
    }
    self->history.pop_back();
    self->history_wraps.pop_back();
    return 1;
  }
  static void drop_output(const char*, size_t, void*) {}

  void apply_private_modes(std::string_view params, bool set) {
    std::size_t pos = 0;
    while (pos <= params.size()) {
      std::size_t end = params.find(';', pos);
      if (end == std::string_view::npos) end = params.size();
      const std::string_view p = params.substr(pos, end - pos);
      if (p == "1") app_cursor = set;
      if (p == "2004") bracketed_paste = set;
      pos = end + 1;
    }
  }

  // CSI sequences that change what we track ourselves: DECSET/DECRST (ESC [ ? ... h/l)
  // and the soft reset DECSTR (ESC [ ! p).
  void on_csi(std::string_view seq) {  // seq: from after "ESC [" to the final byte
    if (seq.size() >= 2 && seq.front() == '?' && (seq.back() == 'h' || seq.back() == 'l')) {
      apply_private_modes(seq.substr(1, seq.size() - 2), seq.back() == 'h');
    } else if (seq == "!p") {
      app_cursor = false;
    }
  }

  // How many leading bytes of `data` end outside any escape sequence and character.
  std::size_t complete_prefix(std::string_view data) {
    Scan st = Scan::kGround;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      const auto b = static_cast<unsigned char>(data[i]);
      switch (st) {
        case Scan::kGround:
          if (b == 0x1B) st = Scan::kEsc, start = i;
          break;
        case Scan::kEsc:
          if (b == '[') {
            st = Scan::kCsi;
          } else if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') {
            st = Scan::kString;
          } else if (b >= 0x20 && b <= 0x2F) {
            st = Scan::kEscIntermediate;
          } else if (b == 0x1B) {
            start = i;
          } else if (b >= 0x20) {
            if (b == 'c') {  // RIS
              app_cursor = bracketed_paste = false;
              resets.push_back(start);
            }
            st = Scan::kGround;
          }
          break;
        case Scan::kEscIntermediate:
          if (b >= 0x30 && b <= 0x7E) st = Scan::kGround;
          break;
        case Scan::kCsi:
          if (b >= 0x40 && b <= 0x7E) {
            on_csi(data.substr(start + 2, i - start - 1));
            st = Scan::kGround;
          } else if (b == 0x1B) {
            st = Scan::kEsc, start = i;
          } else if (b == 0x18 || b == 0x1A) {
            st = Scan::kGround;
          }
          break;
        case Scan::kString:
          if (b == 0x07 || b == 0x18 || b == 0x1A) st = Scan::kGround;
          if (b == 0x1B) st = Scan::kStringEsc;
          break;
        case Scan::kStringEsc:
          st = b == 0x1B ? Scan::kStringEsc : b == '\\' ? Scan::kGround : Scan::kString;
          break;
      }
    }
    if (st != Scan::kGround) return data.size() - start > kMaxHeldBytes ? data.size() : start;
    // A UTF-8 character cut off at the end.
    const std::size_t tail_from = data.size() > 3 ? data.size() - 3 : 0;
    for (std::size_t i = data.size(); i > tail_from; --i) {
      const auto b = static_cast<unsigned char>(data[i - 1]);
      if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
      if (b < 0xC0) break;
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return data.size() - (i - 1) < need ? i - 1 : data.size();
    }
    return data.size();
  }
};

Terminal::Terminal(std::uint16_t rows, std::uint16_t cols) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.vt = vterm_new(at_least_one(rows), at_least_one(cols));
  vterm_set_utf8(m.vt, 1);
  vterm_output_set_callback(m.vt, &Impl::drop_output, nullptr);
  m.screen = vterm_obtain_screen(m.vt);
  m.state = vterm_obtain_state(m.vt);
  static const VTermScreenCallbacks callbacks = {
      .damage = &Impl::on_damage,
      .moverect = nullptr,
      .movecursor = nullptr,
      .settermprop = &Impl::on_prop,
      .bell = nullptr,
      .resize = nullptr,
      .sb_pushline = &Impl::on_pushline,
      .sb_popline = &Impl::on_popline,
  };
  vterm_screen_set_callbacks(m.screen, &callbacks, &m);
  vterm_screen_enable_altscreen(m.screen, 1);
  vterm_screen_reset(m.screen, 1);
}

Terminal::~Terminal() { vterm_free(impl_->vt); }

void Terminal::feed(std::string_view bytes) {
  Impl& m = *impl_;
  std::string data = std::move(m.held);
  m.held.clear();
  data.append(bytes);
  m.resets.clear();
  const std::size_t cut = m.complete_prefix(data);
  std::size_t from = 0;
  for (std::size_t at : m.resets) {
    if (at >= cut) break;
    if (at > from) vterm_input_write(m.vt, data.data() + from, at - from);
    from = at;
    leave_alt_screen();
  }
  if (cut > from) vterm_input_write(m.vt, data.data() + from, cut - from);
  m.held.assign(data, cut, std::string::npos);
}

void Terminal::leave_alt_screen() {
  static constexpr std::string_view kLeave = "\x1b[?1049l";
  if (impl_->alt) vterm_input_write(impl_->vt, kLeave.data(), kLeave.size());
}

void Terminal::resize(std::uint16_t rows, std::uint16_t cols) {
  vterm_set_size(impl_->vt, at_least_one(rows), at_least_one(cols));
  impl_->damaged = true;
}

std::uint16_t Terminal::rows() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return static_cast<std::uint16_t>(rows);
}

std::uint16_t Terminal::cols() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return static_cast<std::uint16_t>(cols);
}

std::uint16_t Terminal::cursor_row() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(impl_->state, &pos);
  return static_cast<std::uint16_t>(std::max(pos.row, 0));
}

std::uint16_t Terminal::cursor_col() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(impl_->state, &pos);
  const int last = cols() - 1;
  return static_cast<std::uint16_t>(std::clamp(pos.col, 0, last));
}

bool Terminal::alt_screen() const { return impl_->alt; }
bool Terminal::app_cursor() const { return impl_->app_cursor; }
bool Terminal::bracketed_paste() const { return impl_->bracketed_paste; }
bool Terminal::mouse_reporting() const { return impl_->mouse; }

ScreenGrid Terminal::grid() const {
  ScreenGrid g;
  g.rows = rows();
  g.cols = cols();
  g.cells.resize(g.rows);
  g.wraps.resize(g.rows);
  VTermScreenCell cell{};
  for (int r = 0; r < g.rows; ++r) {
    auto& row = g.cells[static_cast<std::size_t>(r)];
    row.reserve(g.cols);
    for (int c = 0; c < g.cols; ++c) {
      if (vterm_screen_get_cell(impl_->screen, VTermPos{r, c}, &cell) == 0) break;
      row.push_back(convert_cell(cell));
    }
    g.wraps[static_cast<std::size_t>(r)] = row_wraps(static_cast<std::size_t>(r));
  }
  const std::size_t lead = lead_lines();
  for (std::size_t i = impl_->history.size() - lead; i < impl_->history.size(); ++i) {
    g.lead.push_back(history_cells(i));
  }
  g.cursor = std::pair(cursor_row(), cursor_col());
  return g;
}

bool Terminal::row_wraps(std::size_t row) const {
  const int last = cols() - 1;
  VTermScreenCell cell{};
  if (row >= rows() ||
      vterm_screen_get_cell(impl_->screen, VTermPos{static_cast<int>(row), last}, &cell) == 0) {
    return false;
  }
  return cell.chars[0] != 0;
}

std::size_t Terminal::lead_lines() const {
  // The alternate screen has no history to come from.
  if (impl_->alt) return 0;
  const auto& wraps = impl_->history_wraps;
  std::size_t n = 0;
  while (n < wraps.size() && n < kMaxWrappedRows && wraps[wraps.size() - 1 - n]) ++n;
  return n;
}

std::vector<ScreenCell> Terminal::history_cells(std::size_t i) const {
  std::vector<ScreenCell> cells;
  for (const auto& c : impl_->history[i]) cells.push_back(convert_cell(c));
  return cells;
}

std::vector<ScreenCell> Terminal::row_cells(std::size_t row, std::size_t end) const {
  std::vector<ScreenCell> cells;
  if (row >= rows()) return cells;
  end = std::min<std::size_t>(end, cols());
  VTermScreenCell cell{};
  for (std::size_t c = 0; c < end; ++c) {
    if (vterm_screen_get_cell(impl_->screen, VTermPos{static_cast<int>(row), static_cast<int>(c)},
                              &cell) == 0) {
      break;
    }
    cells.push_back(convert_cell(cell));
  }
  return cells;
}

std::string Terminal::wrapped_line(std::size_t row, std::size_t end) const {
  std::size_t first = row;
  while (first > 0 && row - first + 1 < kMaxWrappedRows && row_wraps(first - 1)) --first;
  std::string line;
  if (first == 0) {
    const std::size_t lead = lead_lines();
    for (std::size_t i = impl_->history.size() - lead; i < impl_->history.size(); ++i) {
      line += wrapped_row_text(history_cells(i));
    }
  }
  for (std::size_t r = first; r < row; ++r) line += wrapped_row_text(row_cells(r, cols()));
  line += row_plain_text(row_cells(row, end), 0, end);
  return line;
}

std::string Terminal::text() const { return screen_to_text(grid()); }

std::string Terminal::row_text(std::size_t row, std::size_t begin, std::size_t end) const {
  return row_plain_text(row_cells(row, end), begin, end);
}

std::size_t Terminal::history_size() const { return impl_->history.size(); }

std::vector<ScreenCell> Terminal::history_row(std::size_t i) const {
  return i < impl_->history.size() ? history_cells(i) : std::vector<ScreenCell>();
}

bool Terminal::history_row_wraps(std::size_t i) const {
  return i < impl_->history_wraps.size() && impl_->history_wraps[i];
}

namespace {

// The text without control characters: it is written to the screen as it stands.
std::string printable(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = utf8_next(text, pos);
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) out.append(text.substr(at, pos - at));
  }
  return out;
}

}  // namespace

void Terminal::edit_rows(std::vector<RowEdit> edits) {
  Impl& m = *impl_;
  if (m.alt || edits.empty()) return;
  auto write = [&](std::string_view bytes) { vterm_input_write(m.vt, bytes.data(), bytes.size()); };
  auto go_to = [&](std::size_t row) { write(fmt::format("\x1b[{};1H", row + 1)); };
  // Bottom first, so that the rows of the edits still to come stay where they were.
  std::sort(edits.begin(), edits.end(),
            [](const RowEdit& a, const RowEdit& b) { return a.first > b.first; });
  const std::size_t cursor = cursor_row();
  const std::size_t rows = this->rows();
  const std::size_t cols = this->cols();
  std::size_t moved_up = 0;
  // The cursor and the pen as the output left them come back at the end (DECSC, DECRC).
  write("\0337");  // ESC 7
  for (const RowEdit& e : edits) {
    if (e.count == 0 || e.first + e.count > rows) continue;
    if (cursor >= e.first && cursor < e.first + e.count) continue;
    std::size_t from = e.first;
    std::size_t gone = e.count;
    if (e.text) {
      for (std::size_t r = e.first; r < e.first + e.count; ++r) {
        go_to(r);
        write("\x1b[2K");
      }
      go_to(e.first);
      // It never runs past the rows it replaces (it is shorter than the echo it stands for).
      write("\x1b[m" + first_chars(printable(*e.text), e.count * cols - 1));
      VTermPos pos{};
      vterm_state_get_cursorpos(m.state, &pos);
      const std::size_t used = static_cast<std::size_t>(std::max(pos.row, 0)) + 1 - e.first;
      from = e.first + std::min(used, e.count);
      gone = e.count - std::min(used, e.count);
    }
    if (gone > 0) {
      go_to(from);
      write(fmt::format("\x1b[{}M", gone));
      if (e.first < cursor) moved_up += gone;
    }
  }
  write("\0338");  // ESC 8
  if (moved_up > 0) write(fmt::format("\x1b[{}A", moved_up));
  m.damaged = true;
}

void Terminal::edit_history(std::vector<RowEdit> edits) {
  Impl& m = *impl_;
  std::sort(edits.begin(), edits.end(),
            [](const RowEdit& a, const RowEdit& b) { return a.first > b.first; });
  const std::size_t cols = this->cols();
  for (const RowEdit& e : edits) {
    if (e.count == 0 || e.first + e.count > m.history.size()) continue;
    const auto at = static_cast<std::ptrdiff_t>(e.first);
    const auto end = static_cast<std::ptrdiff_t>(e.first + e.count);
    m.history.erase(m.history.begin() + at, m.history.begin() + end);
    m.history_wraps.erase(m.history_wraps.begin() + at, m.history_wraps.begin() + end);
    if (!e.text) continue;
    std::vector<std::vector<VTermScreenCell>> lines(1);
    const std::string text = printable(*e.text);
    std::size_t pos = 0;
    while (pos < text.size()) {
      if (lines.back().size() == cols) lines.emplace_back();
      lines.back().push_back(plain_cell(static_cast<std::uint32_t>(utf8_next(text, pos))));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      m.history.insert(m.history.begin() + at + static_cast<std::ptrdiff_t>(i), lines[i]);
      m.history_wraps.insert(m.history_wraps.begin() + at + static_cast<std::ptrdiff_t>(i),
                             i + 1 < lines.size());
    }
  }
}

std::vector<std::string> Terminal::scrollback_lines(std::size_t n) const {
  std::vector<std::string> out;
  const auto& history = impl_->history;
  // The alternate screen keeps no history: its view cannot scroll.
  const std::size_t lines = impl_->alt ? 0 : history.size();
  const std::size_t screen_rows = rows();
  std::size_t remaining = n;
  while (remaining > 0) {
    const std::size_t offset = std::min(remaining, lines);
    const std::size_t take = std::min(screen_rows, remaining);
    for (std::size_t i = 0; i < take; ++i) {
      if (i < offset) {
        const std::vector<ScreenCell> cells = history_cells(history.size() - offset + i);
        out.push_back(row_plain_text(cells, 0, cells.size()));
      } else {
        out.push_back(row_text(i - offset, 0, cols()));
      }
    }
    remaining -= take;
  }
  return out;
}

std::optional<std::uint64_t> Terminal::fingerprint_if_damaged() {
  if (!impl_->damaged) return std::nullopt;
  impl_->damaged = false;
  // Straight from the cells, as the screen text would show them (characters, the
  // background and inverse that mark styled cells), without building the text: this
  // runs after every chunk of output.
  std::uint64_t hash = kFingerprintStart;
  const int rows = this->rows(), cols = this->cols();
  VTermScreenCell cell{};
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (vterm_screen_get_cell(impl_->screen, VTermPos{r, c}, &cell) == 0) break;
      if (cell.chars[0] == static_cast<std::uint32_t>(-1)) continue;  // right half
      if (cell.chars[0] == 0) hash = fingerprint_add_char(hash, U' ');
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        hash = fingerprint_add_char(hash, static_cast<char32_t>(cell.chars[i]));
      }
      std::uint32_t style = cell.attrs.reverse ? 1u : 0u;
      if (!VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) {
        style |= VTERM_COLOR_IS_INDEXED(&cell.bg)
                     ? 2u | (static_cast<std::uint32_t>(cell.bg.indexed.idx) << 8)
                     : 4u | (static_cast<std::uint32_t>(cell.bg.rgb.red) << 8) |
                           (static_cast<std::uint32_t>(cell.bg.rgb.green) << 16) |
                           (static_cast<std::uint32_t>(cell.bg.rgb.blue) << 24);
      }
      if (style != 0) hash = fingerprint_add_value(hash, style);
    }
    hash = fingerprint_add_char(hash, U'\n');
  }
  return hash;
}

}  // namespace vorn
