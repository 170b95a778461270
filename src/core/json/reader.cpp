// Positions, the nesting budget and the tokens: strings, numbers, literals.
#include "core/json/reader.hpp"
#include "core/json/describe.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>

#include "core/utf8.hpp"

namespace vorn::json {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a float literal that did not fit a double is too large (rather than
// too small): the decimal exponent of its first significant digit is above 0.
bool literal_overflows(std::string_view lit) {
  std::size_t i = (lit[0] == '-') ? 1 : 0;
  std::int64_t exp10 = 0;  // decimal exponent of the first significant digit, +1
  bool seen = false;
  for (; i < lit.size() && is_digit(lit[i]); ++i) {
    if (lit[i] != '0') seen = true;
    if (seen) ++exp10;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && is_digit(lit[i]); ++i) {
      if (seen) break;
      if (lit[i] != '0') {
        seen = true;
      } else {
        --exp10;
      }
    }
    while (i < lit.size() && is_digit(lit[i])) ++i;
  }
  std::int64_t e = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (lit[i] == '-' || lit[i] == '+') neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) e = std::min<std::int64_t>(e * 10 + (lit[i] - '0'), 1'000'000'000);
    if (neg) e = -e;
  }
  return exp10 + e > 0;
}

}  // namespace

Value Number::to_value() const {
  switch (kind) {
    case Kind::kU64:
      return Value(u);
    case Kind::kI64:
      return Value(i);
    default:
      return Value(f);
  }
}

int Reader::skip_whitespace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

namespace {
Position position_of(std::string_view text, std::size_t index) {
  std::string_view before = text.substr(0, index);
  Position p;
  p.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t nl = before.rfind('\n');
  p.column = nl == std::string_view::npos ? index : index - nl - 1;
  return p;
}
}  // namespace

Position Reader::position() const { return position_of(text_, std::min(pos_, text_.size())); }

Position Reader::peek_position() const {
  return position_of(text_, std::min(pos_ + 1, text_.size()));
}

Result<void> Reader::enter() {
  assert(peek() == '[' || peek() == '{');
  if (budget_ <= 1) return peek_error(syntax::kRecursionLimit);
  --budget_;
  ++pos_;
  return {};
}

Result<std::string> Reader::read_string() {
  std::string out;
  VORN_TRY(scan_string(&out));
  return out;
}

Result<std::string_view> Reader::read_string(std::string& scratch) {
  assert(peek() == '"');
  // Fast path: no escape before the closing quote, all plain ASCII.
  std::size_t start = pos_ + 1;
  std::size_t i = start;
  while (i < text_.size()) {
    auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return text_.substr(start, i - start);
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  scratch.clear();
  VORN_TRY(scan_string(&scratch));
  return std::string_view(scratch);
}

Result<void> Reader::scan_string(std::string* out, bool strict) {
  assert(peek() == '"');
  ++pos_;
  for (;;) {
    std::size_t run = pos_;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size()) return error(syntax::kEofString);
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) {
      ++pos_;
      return error(syntax::kControlCharacter);
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_char_length(text_, pos_);
      if (len == 0) {
        ++pos_;
        return error(syntax::kInvalidCodePoint);
      }
      if (out) out->append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // A backslash.
    ++pos_;
    if (pos_ >= text_.size()) return error(syntax::kEofString);
    char e = text_[pos_++];
    char plain;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        VORN_TRY(read_unicode_escape(out, strict));
        continue;
      }
      default:
        return error(syntax::kInvalidEscape);
    }
    if (out) *out += plain;
  }
}

Result<std::uint16_t> Reader::read_hex4() {
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return error(syntax::kEofString);
    int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (h < 0) return error(syntax::kEndOfHexEscape);
    n = static_cast<std::uint16_t>(n * 16 + h);
  }
  return n;
}

// Behind "\u": one escape, or two for a character beyond the BMP. Not strict
// (skipping), the four hex digits are all that is checked.
Result<void> Reader::read_unicode_escape(std::string* out, bool strict) {
  VORN_ASSIGN(std::uint16_t first, read_hex4());
  if (!strict) return {};
  char32_t c = first;
  if (first >= 0xDC00 && first <= 0xDFFF) return error(syntax::kInvalidCodePoint);
  if (first >= 0xD800 && first <= 0xDBFF) {
    if (pos_ >= text_.size()) return error(syntax::kEofString);
    if (text_[pos_] != '\\') return error(syntax::kLoneLeadingSurrogate);
    ++pos_;
    if (pos_ >= text_.size()) return error(syntax::kEofString);
    if (text_[pos_++] != 'u') return error(syntax::kLoneLeadingSurrogate);
    VORN_ASSIGN(std::uint16_t second, read_hex4());
    if (second < 0xDC00 || second > 0xDFFF) return error(syntax::kLoneLeadingSurrogate);
    c = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (second - 0xDC00);
  }
  if (out) utf8_append(*out, c);
  return {};
}

// At least one digit must follow a sign, a decimal point or an exponent mark.
Result<void> Reader::scan_digits() {
  if (pos_ >= text_.size()) return peek_error(syntax::kEofValue);
  if (!is_digit(text_[pos_])) return peek_error(syntax::kInvalidNumber);
  while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  return {};
}

struct Reader::ScannedNumber {
  bool negative = false;
  bool is_float = false;  // has a fraction or an exponent
  bool overflow = false;  // the digits exceed 2^64-1
  std::uint64_t mantissa = 0;
};

Result<void> Reader::scan_number(ScannedNumber* out) {
  ScannedNumber n;
  n.negative = peek() == '-';
  if (n.negative) ++pos_;
  if (pos_ >= text_.size()) return error(syntax::kEofValue);
  char first = text_[pos_];
  if (first == '0') {
    ++pos_;
    if (is_digit(peek())) return peek_error(syntax::kInvalidNumber);
  } else if (is_digit(first)) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (n.mantissa > (UINT64_MAX - d) / 10) n.overflow = true;
      n.mantissa = n.mantissa * 10 + d;
      ++pos_;
    }
  } else {
    ++pos_;
    return error(syntax::kInvalidNumber);
  }
  if (peek() == '.') {
    ++pos_;
    VORN_TRY(scan_digits());
    n.is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    VORN_TRY(scan_digits());
    n.is_float = true;
  }
  if (out) *out = n;
  return {};
}

Result<Number> Reader::read_number() {
  std::size_t start = pos_;
  ScannedNumber s;
  VORN_TRY(scan_number(&s));
  Number n;
  if (!s.is_float && !s.overflow) {
    if (!s.negative) {
      n.kind = Kind::kU64;
      n.u = s.mantissa;
      return n;
    }
    if (s.mantissa != 0 && s.mantissa <= (std::uint64_t{1} << 63)) {
      n.kind = Kind::kI64;
      n.i = static_cast<std::int64_t>(0 - s.mantissa);  // two's complement: -2^63 included
      return n;
    }
  }
  std::string_view lit = text_.substr(start, pos_ - start);
  n.kind = Kind::kF64;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), n.f);
  if (res.ec == std::errc::result_out_of_range) {
    if (literal_overflows(lit)) return error(syntax::kNumberOutOfRange);
    n.f = s.negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
    return error(syntax::kInvalidNumber);  // not reached: the grammar was checked above
  }
  return n;
}

Result<void> Reader::read_literal(std::string_view word) {
  assert(!at_end() && text_[pos_] == word[0]);
  ++pos_;
  for (char expected : word.substr(1)) {
    if (pos_ >= text_.size()) return error(syntax::kEofValue);
    if (text_[pos_++] != expected) return error(syntax::kExpectedIdent);
  }
  return {};
}

}  // namespace vorn::json
