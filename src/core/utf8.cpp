/*
 * Decodes, checks, trims and writes UTF-8. Functions that read code points go through decode_at,
 * which reports one character or one ill-formed stretch; they differ in whether they then refuse
 * the text, put U+FFFD in its place or stop there. Decoded::length is at least 1, so the forward
 * loops end on any input. No state is kept between calls: a streaming caller must pass again the
 * bytes utf8_decode_lossy did not consume.
 */
#include "core/utf8.hpp"

#include <bit>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace vorn {
namespace {

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;  // bytes taken: the whole character, or the ill-formed subpart
  bool valid = false;
  bool incomplete = false;  // a well-formed start that the end of the bytes cut short
};

// One step of the WHATWG UTF-8 decoder at bytes[i].
Decoded decode_at(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  // Some lead bytes narrow the range of the second byte: E0 and F0 raise the lower end to shut out
  // overlong forms, ED lowers the upper end to shut out surrogates, and F4 lowers it to stay
  // within U+10FFFF.
  unsigned char lower = 0x80, upper = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
    need = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
    need = 3;
    cp = b0 & 0x07;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a character; each is taken as one
    // ill-formed byte.
    return {};
  }
  std::size_t len = 1;
  // len counts the bytes accepted so far, so the byte that breaks a sequence is left out: E2 82 41
  // gives length 2 and 41 is read next. In E2 82 AC, cp goes 2, 0x82, 0x20AC.
  for (; need > 0; --need, ++len) {
    if (i + len >= bytes.size()) return {0, len, false, true};
    const auto b = static_cast<unsigned char>(bytes[i + len]);
    if (b < lower || b > upper) return {0, len, false};
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

}  // namespace

std::size_t ascii_prefix_length(std::string_view bytes) {
  const std::size_t n = bytes.size();
  const char* data = bytes.data();
  std::size_t pos = 0;
#if defined(__SSE2__) || defined(_M_X64)
  // Sixteen bytes at a time: a byte's top bit is its mask bit.
  while (pos + 16 <= n) {
    const auto high = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos))));
    // The lowest set bit belongs to the first non-ASCII byte of the block: mask 0x0008 means three
    // ASCII bytes precede it.
    if (high != 0) return pos + static_cast<std::size_t>(std::countr_zero(high));
    pos += 16;
  }
#endif
  while (pos < n && static_cast<unsigned char>(data[pos]) < 0x80) ++pos;
  return pos;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8_decode_lossy(bytes, out, true);
  return out;
}

std::size_t utf8_decode_lossy(std::string_view bytes, std::string& out, bool last) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case: copy them without decoding.
    const std::size_t run = i + ascii_prefix_length(bytes.substr(i));
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    Decoded d = decode_at(bytes, i);
    if (d.incomplete && !last) return i;
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out += kReplacementUtf8;  // the byte that broke the sequence starts the next one
    }
    i += d.length;
  }
  return i;
}

std::optional<std::string_view> trim_unicode_whitespace(std::string_view bytes) {
  // While start equals the size, no visible character has been seen, as i stays below it.
  std::size_t start = bytes.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (!d.valid) return std::nullopt;
    if (!is_unicode_white_space(d.code_point)) {
      if (start == bytes.size()) start = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (start == bytes.size()) return bytes.substr(0, 0);
  return bytes.substr(start, end - start);
}

std::string_view trim_end_unicode_whitespace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && !utf8_is_boundary(text, start)) --start;
    const Decoded d = decode_at(text, start);
    // The character must finish exactly at end: in 20 80 the walk back reaches the space, but its
    // length 1 stops short of the stray byte, so nothing is trimmed.
    if (!d.valid || start + d.length != end || !is_unicode_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::size_t utf8_char_length(std::string_view text, std::size_t pos, char32_t* code_point) {
  const Decoded d = decode_at(text, pos);
  if (!d.valid) return 0;
  if (code_point != nullptr) *code_point = d.code_point;
  return d.length;
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
  Decoded d = decode_at(text, pos);
  if (d.valid) {
    pos += d.length;
    return d.code_point;
  }
  // Steps over one byte, not d.length, so E2 82 41 reads as two U+FFFD here but gives one in
  // utf8_lossy.
  pos += 1;
  return kReplacementChar;
}

void utf8_append(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, as the branches below would turn a surrogate into
  // ill-formed bytes.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vorn
