#include "core/icu_codec.hpp"

#include <cassert>
#include <cstring>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include "core/utf8.hpp"

namespace vorn::detail {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// The standard's gb18030 decoder (also GBK's) reads the single byte 0x80 as U+20AC, the
// euro sign of Windows code page 936; ICU's GB18030 table has no such byte. The
// callbacks below get a non-null context for the gb18030 converter.
constexpr char kGb18030Converter[] = "gb18030";

bool is_gb18030_euro(const void* context, const char* units, int32_t length) {
  return context != nullptr && length == 1 && static_cast<unsigned char>(units[0]) == 0x80;
}

const void* callback_context(const char* converter_name) {
  return std::strcmp(converter_name, kGb18030Converter) == 0 ? kGb18030Converter : nullptr;
}

// ICU substitutes U+001A for some single-byte tables; the standard wants U+FFFD
// for every malformed or unmapped sequence.
void to_unicode_fffd(const void* context, UConverterToUnicodeArgs* args, const char* units,
                     int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  const UChar sub = is_gb18030_euro(context, units, length) ? 0x20AC : 0xFFFD;
  ucnv_cbToUWriteUChars(args, &sub, 1, 0, err);
}

// Strict decoding: any malformed or unmapped sequence stops the conversion with its
// error, except the euro byte of gb18030.
void to_unicode_strict(const void* context, UConverterToUnicodeArgs* args, const char* units,
                       int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR || !is_gb18030_euro(context, units, length)) return;
  *err = U_ZERO_ERROR;
  const UChar euro = 0x20AC;
  ucnv_cbToUWriteUChars(args, &euro, 1, 0, err);
}

// The converter names come from our own table; failing to open one means the ICU
// data lacks it, which the encoding tests catch.
ConverterPtr open_converter(const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  ConverterPtr c(ucnv_open(name, &err));
  if (U_FAILURE(err)) return nullptr;
  return c;
}

// Runs ucnv_toUnicode over all of `bytes`, growing the output as needed.
// Returns the error that ended the conversion (U_ZERO_ERROR on success).
UErrorCode to_unicode(UConverter* cnv, std::string_view bytes, bool flush,
                      std::vector<char16_t>& units) {
  units.resize(bytes.size() * 2 + 16);
  std::size_t used = 0;
  const char* src = bytes.data();
  const char* src_end = src + bytes.size();
  for (;;) {
    UErrorCode err = U_ZERO_ERROR;
    UChar* target = units.data() + used;
    ucnv_toUnicode(cnv, &target, units.data() + units.size(), &src, src_end, nullptr, flush, &err);
    used = static_cast<std::size_t>(target - units.data());
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      units.resize(units.size() * 2);
      continue;
    }
    units.resize(used);
    return err;
  }
}

std::vector<char16_t> utf8_to_units(std::string_view text) {
  std::vector<char16_t> units;
  units.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = utf8_next(text, pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

}  // namespace

void utf16_units_to_utf8(const char16_t* units, std::size_t count, std::string& out) {
  for (std::size_t i = 0; i < count; ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    utf8_append(out, u);  // an unpaired surrogate is written as U+FFFD
  }
}

struct IcuDecoder::Impl {
  ConverterPtr cnv;
  std::vector<char16_t> units;
};

IcuDecoder::IcuDecoder(const char* converter_name) : impl_(std::make_unique<Impl>()) {
  impl_->cnv = open_converter(converter_name);
  assert(impl_->cnv && "ICU converter missing from the ICU data");
  if (impl_->cnv) {
    UErrorCode err = U_ZERO_ERROR;
    ucnv_setToUCallBack(impl_->cnv.get(), to_unicode_fffd, callback_context(converter_name),
                        nullptr, nullptr, &err);
  }
}

IcuDecoder::~IcuDecoder() = default;

std::string IcuDecoder::decode(std::string_view bytes, bool last) {
  std::string out;
  if (!impl_->cnv) {
    utf8_decode_lossy(bytes, out, true);
    return out;
  }
  to_unicode(impl_->cnv.get(), bytes, last, impl_->units);
  out.reserve(impl_->units.size() * 3 / 2);
  utf16_units_to_utf8(impl_->units.data(), impl_->units.size(), out);
  return out;
}

std::optional<std::string> icu_decode_strict(const char* converter_name, std::string_view bytes) {
  ConverterPtr cnv = open_converter(converter_name);
  if (!cnv) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  ucnv_setToUCallBack(cnv.get(), to_unicode_strict, callback_context(converter_name), nullptr,
                      nullptr, &err);
  std::vector<char16_t> units;
  if (U_FAILURE(to_unicode(cnv.get(), bytes, true, units))) return std::nullopt;
  std::string out;
  out.reserve(units.size() * 3 / 2);
  utf16_units_to_utf8(units.data(), units.size(), out);
  return out;
}

std::string icu_encode(const char* converter_name, std::string_view text) {
  ConverterPtr cnv = open_converter(converter_name);
  if (!cnv) return std::string(text);
  UErrorCode err = U_ZERO_ERROR;
  // "&#N;" with the code point in decimal, as the standard's encoders write.
  ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_XML_DEC, nullptr,
                        nullptr, &err);
  const std::vector<char16_t> units = utf8_to_units(text);
  std::string out(units.size() * 2 + 16, '\0');
  std::size_t used = 0;
  const UChar* src = units.data();
  const UChar* src_end = src + units.size();
  for (;;) {
    err = U_ZERO_ERROR;
    char* target = out.data() + used;
    ucnv_fromUnicode(cnv.get(), &target, out.data() + out.size(), &src, src_end, nullptr, true,
                     &err);
    used = static_cast<std::size_t>(target - out.data());
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  out.resize(used);
  return out;
}

}  // namespace vorn::detail
