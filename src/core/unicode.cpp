// ICU's character properties and case mappings, kept to this file.
#include "core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "core/utf8.hpp"

namespace vorn {
namespace {

// Converts with ICU's case functions through UTF-16; ill-formed input is
// substituted with U+FFFD on the way in.
template <class Fn>
std::string map_case(std::string_view text, Fn fn) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  std::vector<UChar> src(text.size() + 1);
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &len16, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Full case mappings grow a character to at most three.
  std::vector<UChar> dst(static_cast<std::size_t>(len16) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t out16 =
      fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<std::size_t>(out16) * 3 + 1, '\0');
  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, dst.data(), out16, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(len8));
  return out;
}

}  // namespace

bool is_unicode_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(cp) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::size_t white_space_len(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  std::size_t next = pos;
  const char32_t c = utf8_next(text, next);
  // An ill-formed byte reads as U+FFFD, which is no white space.
  return is_unicode_white_space(c) ? next - pos : 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (std::size_t n = white_space_len(text, start)) start += n;
  text.remove_prefix(start);
  // Scan forward, remembering where the last non-space character ended.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = white_space_len(text, i)) {
      i += n;
    } else {
      utf8_next(text, i);
      end = i;
    }
  }
  return text.substr(0, end);
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (white_space_len(text, i) > 0) return true;
    utf8_next(text, i);
  }
  return false;
}

std::string unicode_lower(std::string_view text) {
  return map_case(text, [](UChar* d, int32_t dn, const UChar* s, int32_t sn, UErrorCode* st) {
    return u_strToLower(d, dn, s, sn, "", st);
  });
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t first_len = 0;
  if (utf8_next(text, first_len) == kReplacementChar && !text.starts_with(kReplacementUtf8)) {
    return std::string(text);  // an ill-formed first byte stays as it is
  }
  std::string head = map_case(text.substr(0, first_len),
                              [](UChar* d, int32_t dn, const UChar* s, int32_t sn, UErrorCode* st) {
                                return u_strToUpper(d, dn, s, sn, "", st);
                              });
  return head + std::string(text.substr(first_len));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vorn
