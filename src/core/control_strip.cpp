#include "core/control_strip.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "core/decimal.hpp"
#include "core/terminal_text.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kCsi = 0x9B;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The end of the run of bytes that pass through the ground state unchanged:
// printable ASCII (0x20..0x7E), LF, and BS, TAB and CR when they are kept. Output
// lines end in LF (and often CR): taking those into the run keeps a whole chunk of
// plain lines one copy instead of one per line. Sixteen bytes are judged at once,
// with the byte masks made once per scanner: colour-heavy text asks for a run
// every few bytes.
class GroundScanner {
 public:
  explicit GroundScanner(bool keep_format) : keep_format_(keep_format) {}

  std::size_t run_end(std::string_view text, std::size_t pos) const {
    const std::size_t n = text.size();
    const char* data = text.data();
#if defined(__SSE2__) || defined(_M_X64)
    while (pos + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
      // Signed compares: bytes from 0x80 up are negative and fail the first one.
      const __m128i printable =
          _mm_and_si128(_mm_cmpgt_epi8(v, below_space_), _mm_cmplt_epi8(v, del_));
      const __m128i kept =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf_), _mm_cmpeq_epi8(v, cr_)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, tab_), _mm_cmpeq_epi8(v, bs_)));
      const auto passes =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(printable, kept)));
      if (passes != 0xFFFFu) return pos + static_cast<std::size_t>(std::countr_one(passes));
      pos += 16;
    }
#endif
    for (; pos < n; ++pos) {
      const char c = data[pos];
      if (c >= 0x20 && c < 0x7F) continue;
      if (c != '\n' && !(keep_format_ && (c == '\r' || c == '\t' || c == '\b'))) break;
    }
    return pos;
  }

 private:
  bool keep_format_;
#if defined(__SSE2__) || defined(_M_X64)
  __m128i below_space_ = _mm_set1_epi8(0x1F);
  __m128i del_ = _mm_set1_epi8(0x7F);
  __m128i lf_ = _mm_set1_epi8('\n');
  __m128i cr_ = _mm_set1_epi8(keep_format_ ? '\r' : '\n');
  __m128i tab_ = _mm_set1_epi8(keep_format_ ? '\t' : '\n');
  __m128i bs_ = _mm_set1_epi8(keep_format_ ? '\b' : '\n');
#endif
};

// The position of the final byte of the control sequence "ESC [ parameters final"
// that starts at `pos`, when all of it lies in `text` and its parameters are ASCII;
// npos otherwise, and the state machine reads it, across chunks if need be.
std::size_t whole_csi_final(std::string_view text, std::size_t pos) {
  if (pos + 2 >= text.size() || text[pos + 1] != '[') return std::string_view::npos;
  for (std::size_t i = pos + 2; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) return std::string_view::npos;
    if (b >= 0x40 && b <= 0x7E) return i;
  }
  return std::string_view::npos;
}

// The count of a cursor sequence: an unsigned decimal, one leading "+" allowed;
// empty, invalid or 0 gives 1 and anything above 256 gives 256.
std::uint64_t sequence_count(std::string_view params) {
  const auto n = read_decimal_with_sign<std::uint64_t>(params);
  if (!n || *n == 0) return 1;
  return std::min<std::uint64_t>(*n, 256);
}

}  // namespace

ControlStripper::SequenceText ControlStripper::sequence_text(char32_t final_char,
                                                           std::string_view p) const {
  if (mode_ == Mode::kRemoveAll) return {};
  switch (final_char) {
    case 'C':
      return {{}, sequence_count(p), ' '};
    case 'D':
      return {{}, sequence_count(p), '\b'};
    case 'G':
      if (p.empty() || p == "0" || p == "1") return {"\r", 0, 0};
      break;
    case 'K':
      if (mode_ == Mode::kTranslateKeepLine) break;
      if (p.empty() || p == "0") return {kEraseToEndMark, 0, 0};
      if (p == "2") return {kEraseLineMark, 0, 0};
      break;
    default:
      break;  // colours, modes, scrolling, positioning: nothing to show
  }
  return {};
}

void ControlStripper::finish_sequence(char32_t final_char, std::string_view p,
                                      std::string& out) const {
  const SequenceText t = sequence_text(final_char, p);
  out.append(t.text);
  out.append(t.repeat, t.fill);
}

// Ground text with colour sequences between short words, whose first run ends at
// `run`: runs are copied through a pointer into room made a window at a time, whole
// control sequences are read in one step each, and the characters the ground state
// drops or passes one by one are handled in place. Stops at the first byte that
// needs the state machine: an escape sequence not whole in `text` or not a control
// sequence, a C1 control or a byte that does not start a well-formed character.
// A run of up to sixteen bytes is copied as one sixteen-byte block when the input
// has them; the bytes past the run land in room that later writes or the final
// resize overwrite.
std::size_t ControlStripper::strip_ground_spans(std::string_view text, std::size_t pos,
                                                std::size_t run, std::string& out) const {
  constexpr std::size_t kWindow = 1024;
  const std::size_t n = text.size();
  const char* const in = text.data();
  const GroundScanner scanner(mode_ != Mode::kRemoveAll);
  std::size_t used = out.size();
  auto make_room = [&out, &used](std::size_t k) {
    if (out.size() < used + k) out.resize(used + k + kWindow);
  };
  while (true) {
    const std::size_t len = run - pos;
    if (len <= 16 && pos + 16 <= n) {
      make_room(16);
      std::memcpy(out.data() + used, in + pos, 16);  // one vector move, no call
    } else if (used + len <= out.size()) {
      std::memcpy(out.data() + used, in + pos, len);
    } else {
      out.resize(used);
      out.append(in + pos, len);
    }
    used += len;
    pos = run;
    if (pos == n) break;
    const auto byte = static_cast<unsigned char>(in[pos]);
    if (byte == 0x1B) {
      const std::size_t final_pos = whole_csi_final(text, pos);
      if (final_pos == std::string_view::npos) break;
      // The parameters are what the state machine would collect: every byte, up
      // to the limit.
      const std::string_view params =
          text.substr(pos + 2, std::min(final_pos - pos - 2, kParamLimit));
      const char final_char = in[final_pos];
      pos = final_pos + 1;
      if (final_char == 'm') {  // colours and attributes, the bulk: nothing to show
        if (pos == n) break;
        run = scanner.run_end(text, pos);
        continue;
      }
      const SequenceText t = sequence_text(static_cast<unsigned char>(final_char), params);
      make_room(t.repeat + t.text.size());
      std::memset(out.data() + used, t.fill, t.repeat);
      used += t.repeat;
      if (!t.text.empty()) std::memcpy(out.data() + used, t.text.data(), t.text.size());
      used += t.text.size();
    } else if (byte < 0x80) {
      ++pos;  // a control character the ground state drops
    } else {
      char32_t c = 0;
      const std::size_t char_len = utf8_char_length(text, pos, &c);
      if (char_len == 0 || is_control(c)) break;
      make_room(char_len);
      std::memcpy(out.data() + used, in + pos, char_len);
      used += char_len;
      pos += char_len;
    }
    if (pos == n) break;
    run = scanner.run_end(text, pos);
  }
  out.resize(used);
  return pos;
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
      // Printable ASCII is the bulk of the output: one run to the chunk's end is
      // one copy; anything else goes span by span.
      const std::size_t run = GroundScanner(mode_ != Mode::kRemoveAll).run_end(text, pos);
      if (run == n) {
        out.append(text.data() + pos, n - pos);
        break;
      }
      pos = strip_ground_spans(text, pos, run, out);
      if (pos == n) break;
    } else if (state_ == StripState::kControlString) {
      // Dropped up to BEL or ESC, which never occur inside a multi-byte character.
      while (pos < n && text[pos] != '\x07' && text[pos] != '\x1b') ++pos;
      if (pos == n) break;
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
          if (mode_ != Mode::kRemoveAll) out.push_back(static_cast<char>(c));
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
          finish_sequence(c, param_buffer_, out);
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
