#include "core/control_strip.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/terminal_text.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kCsi = 0x9B;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The end of the run of printable ASCII (0x20..0x7E) that starts at `pos`: eight
// bytes at a time while no byte is below 0x20 or above 0x7E, then byte by byte.
std::size_t printable_ascii_end(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::size_t n = text.size();
  while (pos + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + pos, 8);
    const std::uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
    const std::uint64_t above = ((w + kOnes * (127 - 0x7E)) | w) & kHighs;
    if ((below | above) != 0) break;
    pos += 8;
  }
  while (pos < n && text[pos] >= 0x20 && text[pos] < 0x7F) ++pos;
  return pos;
}

// The end of the run of bytes that pass through the ground state unchanged:
// printable ASCII, LF, and BS, TAB and CR when they are kept. Output lines end
// in LF (and often CR): taking those into the run keeps a whole chunk of plain
// lines one copy instead of one per line.
std::size_t ground_run_end(std::string_view text, std::size_t pos, bool keep_format) {
  const std::size_t n = text.size();
  for (;;) {
    pos = printable_ascii_end(text, pos);
    if (pos == n) return pos;
    const char c = text[pos];
    if (c != '\n' && !(keep_format && (c == '\r' || c == '\t' || c == '\b'))) return pos;
    ++pos;
  }
}

// The count of a cursor sequence: an unsigned decimal, one leading "+" allowed;
// empty, invalid or 0 gives 1 and anything above 256 gives 256.
std::uint64_t sequence_count(std::string_view params) {
  if (params.empty()) return 1;
  std::string_view digits = params;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 1;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 1;
    n = n * 10 + d;
  }
  if (n == 0) return 1;
  return std::min<std::uint64_t>(n, 256);
}

}  // namespace

void ControlStripper::finish_sequence(char32_t final_char, std::string& out) const {
  if (mode_ == Mode::kRemoveAll) return;
  const std::string_view p = param_buffer_;
  switch (final_char) {
    case 'C':
      out.append(sequence_count(p), ' ');
      break;
    case 'D':
      out.append(sequence_count(p), '\b');
      break;
    case 'G':
      if (p.empty() || p == "0" || p == "1") out.push_back('\r');
      break;
    case 'K':
      if (p.empty() || p == "0") {
        out += kEraseToEndMark;
      } else if (p == "2") {
        out += kEraseLineMark;
      }
      break;
    default:
      break;  // colours, modes, scrolling, positioning: nothing to show
  }
}

std::string ControlStripper::strip(std::string_view text) {
  std::string out;
  strip_to(text, out);
  return out;
}

void ControlStripper::strip_to(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    if (state_ == StripState::kGround) {
      // Printable ASCII is the bulk of the output: copy runs of it at once.
      const std::size_t run = ground_run_end(text, pos, mode_ == Mode::kTranslate);
      if (run > pos) {
        out.append(text.data() + pos, run - pos);
        pos = run;
        continue;
      }
    }
    const std::size_t start = pos;
    // Escape sequences are ASCII: decode only what is not.
    const auto byte = static_cast<unsigned char>(text[pos]);
    const char32_t c = byte < 0x80 ? (++pos, char32_t{byte}) : utf8_next(text, pos);
    switch (state_) {
      case StripState::kGround:
        if (c == kEsc) {
          state_ = StripState::kEscape;
        } else if (c == kCsi) {
          param_buffer_.clear();
          state_ = StripState::kControlSequence;
        } else if (c == '\n') {
          out.push_back('\n');
        } else if (c == '\b' || c == '\t' || c == '\r') {
          if (mode_ == Mode::kTranslate) out.push_back(static_cast<char>(c));
        } else if (!is_control(c)) {
          utf8_append(out, c);
        }
        break;
      case StripState::kEscape:
        if (c == '[') {
          param_buffer_.clear();
          state_ = StripState::kControlSequence;
        } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
          state_ = StripState::kControlString;
        } else if (c == '#' || c == '%' || c == '(' || c == ')' || c == '*' || c == '+') {
          state_ = StripState::kSkipOne;
        } else {
          state_ = StripState::kGround;
        }
        break;
      case StripState::kControlSequence:
        if (c >= 0x40 && c <= 0x7E) {
          finish_sequence(c, out);
          state_ = StripState::kGround;
        } else if (param_buffer_.size() < kParamLimit) {
          param_buffer_.append(text.data() + start, pos - start);
        }
        break;
      case StripState::kControlString:
        if (c == kBel) {
          state_ = StripState::kGround;
        } else if (c == kEsc) {
          state_ = StripState::kControlStringEscape;
        }
        break;
      case StripState::kControlStringEscape:
        state_ = c == '\\' ? StripState::kGround : StripState::kControlString;
        break;
      case StripState::kSkipOne:
        state_ = StripState::kGround;
        break;
    }
  }
}

std::string strip_ansi_escapes(std::string_view text) {
  ControlStripper stripper(ControlStripper::Mode::kRemoveAll);
  return stripper.strip(text);
}

}  // namespace vorn
