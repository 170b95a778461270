#include "core/encoding.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "core/icu_codec.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

// ISO-8859-16 is missing from ICU's data; its upper half (0xA0-0xFF). 0x80-0x9F
// are the C1 controls, as in the standard's index.
// clang-format off
constexpr std::array<char16_t, 96> kIso8859_16High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7,  // A0
    0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B,  // A8
    0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,  // B0
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,  // D0
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B,  // F0
    0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,  // F8
};
// clang-format on

char32_t iso8859_16_decode(unsigned char b) { return b < 0xA0 ? b : kIso8859_16High[b - 0xA0]; }

std::optional<unsigned char> iso8859_16_encode(char32_t cp) {
  if (cp < 0xA0) return static_cast<unsigned char>(cp);
  for (std::size_t i = 0; i < kIso8859_16High.size(); ++i) {
    if (kIso8859_16High[i] == cp) return static_cast<unsigned char>(0xA0 + i);
  }
  return std::nullopt;
}

char32_t x_user_defined_decode(unsigned char b) { return b < 0x80 ? b : 0xF780 + (b - 0x80); }

std::optional<unsigned char> x_user_defined_encode(char32_t cp) {
  if (cp < 0x80) return static_cast<unsigned char>(cp);
  if (cp >= 0xF780 && cp <= 0xF7FF) return static_cast<unsigned char>(cp - 0xF780 + 0x80);
  return std::nullopt;
}

void append_reference(std::string& out, char32_t cp) {
  out += "&#";
  out += std::to_string(static_cast<std::uint32_t>(cp));
  out += ';';
}

// Decodes UTF-16 as the standard's decoder does: an unpaired surrogate is one
// U+FFFD and the code unit after a lone lead surrogate is read again. Unless
// `last`, a cut code unit or a lead surrogate at the end is left unconsumed.
// `malformed` is set when any U+FFFD was produced for bad input.
std::size_t utf16_decode(std::string_view b, bool big_endian, bool last, std::string& out,
                         bool& malformed) {
  auto unit = [&](std::size_t i) -> char32_t {
    const auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
    return static_cast<char32_t>((hi << 8) | lo);
  };
  std::size_t pos = 0;
  while (b.size() - pos >= 2) {
    const char32_t u = unit(pos);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (b.size() - pos < 4) break;
      const char32_t u2 = unit(pos + 2);
      if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
        utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
        pos += 4;
      } else {
        utf8_append(out, kReplacementChar);
        malformed = true;
        pos += 2;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utf8_append(out, kReplacementChar);
      malformed = true;
      pos += 2;
    } else {
      utf8_append(out, u);
      pos += 2;
    }
  }
  if (pos < b.size() && last) {
    utf8_append(out, kReplacementChar);
    malformed = true;
    return b.size();
  }
  return pos;
}

enum class Bom { kNeedMore, kNone, kUtf8, kUtf16Be, kUtf16Le };

Bom sniff_bom(std::string_view b, bool last) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return Bom::kUtf8;
  if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return Bom::kUtf16Be;
  if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return Bom::kUtf16Le;
  if (last) return Bom::kNone;
  if (b.empty()) return Bom::kNeedMore;
  if (b.size() == 1 && (at(0) == 0xEF || at(0) == 0xFE || at(0) == 0xFF)) return Bom::kNeedMore;
  if (b.size() == 2 && at(0) == 0xEF && at(1) == 0xBB) return Bom::kNeedMore;
  return Bom::kNone;
}

}  // namespace

struct StreamDecoder::Impl {
  Encoding encoding;
  bool sniffing;
  std::string bom_bytes;  // read while the byte-order mark is undecided
  std::string pending;    // UTF-8 / UTF-16: the start of an unfinished character
  bool replacement_written = false;
  std::unique_ptr<detail::IcuDecoder> icu;

  void use(Encoding e) {
    encoding = e;
    const char* name = detail::icu_decoder_name(e);
    icu = name ? std::make_unique<detail::IcuDecoder>(name) : nullptr;
  }

  std::string decode_body(std::string_view input, bool last) {
    std::string out;
    switch (encoding) {
      case Encoding::kUtf8:
      case Encoding::kUtf16Be:
      case Encoding::kUtf16Le: {
        std::string data;
        if (!pending.empty()) {
          data = std::move(pending) + std::string(input);
          input = data;
        }
        out.reserve(input.size() + 8);
        std::size_t used;
        if (encoding == Encoding::kUtf8) {
          used = utf8_decode_lossy(input, out, last);
        } else {
          bool malformed = false;
          used = utf16_decode(input, encoding == Encoding::kUtf16Be, last, out, malformed);
        }
        pending.assign(input.substr(used));
        return out;
      }
      case Encoding::kReplacement:
        // The whole stream decodes to one U+FFFD, written at its first byte.
        if (!input.empty() && !replacement_written) {
          replacement_written = true;
          utf8_append(out, kReplacementChar);
        }
        return out;
      case Encoding::kXUserDefined:
      case Encoding::kIso8859_16:
        out.reserve(input.size() * 2);
        for (char c : input) {
          const auto b = static_cast<unsigned char>(c);
          utf8_append(out, encoding == Encoding::kXUserDefined ? x_user_defined_decode(b)
                                                               : iso8859_16_decode(b));
        }
        return out;
      default:
        return icu->decode(input, last);
    }
  }
};

StreamDecoder::StreamDecoder(Encoding e, bool sniff_bom) : impl_(std::make_unique<Impl>()) {
  impl_->sniffing = sniff_bom;
  impl_->use(e);
}

StreamDecoder::~StreamDecoder() = default;
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;

std::string StreamDecoder::decode(std::string_view chunk, bool last) {
  Impl& d = *impl_;
  if (!d.sniffing) return d.decode_body(chunk, last);
  std::string joined;  // the bytes of an undecided mark, then this chunk
  std::string_view input = chunk;
  if (!d.bom_bytes.empty()) {
    joined = std::move(d.bom_bytes);
    d.bom_bytes.clear();
    joined.append(chunk);
    input = joined;
  }
  const Bom bom = sniff_bom(input, last);
  if (bom == Bom::kNeedMore) {
    d.bom_bytes.assign(input);
    return {};
  }
  d.sniffing = false;
  std::size_t skip = 0;
  if (bom == Bom::kUtf8) {
    skip = 3;
    if (d.encoding != Encoding::kUtf8) d.use(Encoding::kUtf8);
  } else if (bom == Bom::kUtf16Be || bom == Bom::kUtf16Le) {
    skip = 2;
    const Encoding e = bom == Bom::kUtf16Be ? Encoding::kUtf16Be : Encoding::kUtf16Le;
    if (d.encoding != e) d.use(e);
  }
  return d.decode_body(input.substr(skip), last);
}

bool StreamDecoder::pass_ascii(std::string_view chunk) {
  Impl& d = *impl_;
  if (d.encoding != Encoding::kUtf8 || !d.pending.empty() || chunk.empty()) return false;
  if (d.sniffing && !d.bom_bytes.empty()) return false;
  if (ascii_prefix_length(chunk) != chunk.size()) return false;
  d.sniffing = false;  // no byte-order mark starts with an ASCII byte
  return true;
}

std::string StreamDecoder::held_bytes() const {
  return impl_->sniffing ? impl_->bom_bytes : impl_->pending;
}

Encoding StreamDecoder::encoding() const { return impl_->encoding; }

std::string decode_whole(Encoding e, std::string_view bytes) {
  StreamDecoder d(e);
  return d.decode(bytes, true);
}

std::optional<std::string> decode_strict(Encoding e, std::string_view bytes) {
  switch (e) {
    case Encoding::kUtf8:
      if (!is_valid_utf8(bytes)) return std::nullopt;
      return std::string(bytes);
    case Encoding::kUtf16Be:
    case Encoding::kUtf16Le: {
      std::string out;
      bool malformed = false;
      utf16_decode(bytes, e == Encoding::kUtf16Be, true, out, malformed);
      if (malformed) return std::nullopt;
      return out;
    }
    case Encoding::kReplacement:
      if (!bytes.empty()) return std::nullopt;
      return std::string();
    case Encoding::kXUserDefined:
    case Encoding::kIso8859_16:
      return StreamDecoder(e, false).decode(bytes, true);
    default:
      return detail::icu_decode_strict(detail::icu_decoder_name(e), bytes);
  }
}

std::string encode_text(Encoding e, std::string_view text) {
  switch (e) {
    case Encoding::kUtf8:
    case Encoding::kUtf16Be:
    case Encoding::kUtf16Le:
    case Encoding::kReplacement:
      return std::string(text);
    case Encoding::kXUserDefined:
    case Encoding::kIso8859_16: {
      std::string out;
      out.reserve(text.size());
      std::size_t pos = 0;
      while (pos < text.size()) {
        const char32_t cp = utf8_next(text, pos);
        const auto byte =
            e == Encoding::kXUserDefined ? x_user_defined_encode(cp) : iso8859_16_encode(cp);
        if (byte) {
          out.push_back(static_cast<char>(*byte));
        } else {
          append_reference(out, cp);
        }
      }
      return out;
    }
    default:
      return detail::icu_encode(detail::icu_encoder_name(e), text);
  }
}

}  // namespace vorn
