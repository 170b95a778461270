#pragma once
// Decimal numbers read from text that must be the number and nothing else: a
// field of a script's reply, a count in a key file, a command-line value. The
// whole text is read, so "12x", " 12" and "0x10" are no numbers and a value too
// large for the type is none rather than a wrapped one.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vorn {

namespace decimal_detail {

inline bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `text` is known to be digits, with a "-" first for a negative number.
template <class T>
std::optional<T> convert(std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace decimal_detail

/// The whole text as a decimal number of type T: ASCII digits only (leading zeros
/// allowed), no sign and no white space. None when the text is empty, holds
/// anything else, or the value does not fit T.
template <std::integral T>
std::optional<T> read_decimal(std::string_view text) {
  if (!decimal_detail::all_digits(text)) return std::nullopt;
  return decimal_detail::convert<T>(text);
}

/// read_decimal with one optional sign first: "+" for any T, and "-" as well when T
/// is signed (its most negative value included). A sign alone or two signs are
/// none; "-" before an unsigned number is none, even "-0".
template <std::integral T>
std::optional<T> read_decimal_with_sign(std::string_view text) {
  if (text.starts_with('+')) return read_decimal<T>(text.substr(1));
  if constexpr (std::is_signed_v<T>) {
    if (text.starts_with('-')) {
      if (!decimal_detail::all_digits(text.substr(1))) return std::nullopt;
      return decimal_detail::convert<T>(text);
    }
  }
  return read_decimal<T>(text);
}

}  // namespace vorn
