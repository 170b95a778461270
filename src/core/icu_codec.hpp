#pragma once
// Internal to the encoding files: ICU's converters behind types of our own, so
// that no ICU type leaves icu_codec.cpp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.hpp"

namespace vorn::detail {

/// The ICU converter that decodes / encodes an encoding; null when we do it by hand.
const char* icu_decoder_name(Encoding e);
const char* icu_encoder_name(Encoding e);

/// A streaming ICU decoder producing UTF-8; malformed input becomes U+FFFD.
class IcuDecoder {
 public:
  explicit IcuDecoder(const char* converter_name);
  ~IcuDecoder();
  IcuDecoder(const IcuDecoder&) = delete;
  IcuDecoder& operator=(const IcuDecoder&) = delete;

  std::string decode(std::string_view bytes, bool last);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Whole-buffer decoding that fails on any malformed or cut-off sequence.
std::optional<std::string> icu_decode_strict(const char* converter_name, std::string_view bytes);

/// UTF-8 text to bytes, unmappable characters as decimal character references.
std::string icu_encode(const char* converter_name, std::string_view text);

/// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
void utf16_units_to_utf8(const char16_t* units, std::size_t count, std::string& out);

}  // namespace vorn::detail
