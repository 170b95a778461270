#include "core/utf8.hpp"

#include <cstdint>

namespace vorn {
namespace {

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;  // bytes taken: the whole character, or the ill-formed subpart
  bool valid = false;
};

// One step of the WHATWG UTF-8 decoder at bytes[i].
Decoded decode_at(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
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
    return {};
  }
  std::size_t len = 1;
  for (; need > 0; --need, ++len) {
    if (i + len >= bytes.size()) return {0, len, false};
    const auto b = static_cast<unsigned char>(bytes[i + len]);
    if (b < lower || b > upper) return {0, len, false};
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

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
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

std::optional<std::string_view> trim_unicode_whitespace(std::string_view bytes) {
  std::size_t start = bytes.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (!d.valid) return std::nullopt;
    if (!is_white_space(d.code_point)) {
      if (start == bytes.size()) start = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (start == bytes.size()) return bytes.substr(0, 0);
  return bytes.substr(start, end - start);
}

}  // namespace vorn
