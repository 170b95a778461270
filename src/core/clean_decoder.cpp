#include "core/clean_decoder.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace vorn {
namespace {

bool all_ascii(std::string_view b) { return ascii_prefix_length(b) == b.size(); }

// Number of bytes at the end of `b` that start a GB18030 character still waiting
// for its remaining bytes (lead 81-FE, then a trail byte or a four-byte form
// lead, digit, 81-FE, digit). 0 also when the bytes are malformed: the strict
// decode then refuses them.
std::size_t gb18030_incomplete_tail(std::string_view b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const unsigned char b0 = at(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    if (b0 == 0x80 || b0 == 0xFF) return 0;
    if (i + 1 >= n) return n - i;
    const unsigned char b1 = at(i + 1);
    if (b1 < 0x30 || b1 > 0x39) {
      i += 2;
      continue;
    }
    if (i + 2 < n && (at(i + 2) < 0x81 || at(i + 2) > 0xFE)) return 0;
    if (i + 3 >= n) return n - i;
    i += 4;
  }
  return 0;
}

Encoding label_encoding(std::optional<std::string_view> label) {
  if (label) {
    if (auto e = encoding_for_label(*label)) return *e;
  }
  return Encoding::kUtf8;  // no label, or one the standard does not know
}

}  // namespace

std::optional<std::string> try_decode_gbk(std::string_view bytes) {
  if (all_ascii(bytes)) return std::nullopt;  // pure ASCII needs no fallback
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  return decode_strict(Encoding::kGb18030, bytes);
}

CleanDecoder::CleanDecoder(std::optional<std::string_view> label, ControlStripper::Mode mode)
    : decoder_(label_encoding(label)),
      encoding_(label_encoding(label)),
      auto_detect_(!label.has_value()),
      stripper_(mode) {}

// Tries `raw` (every byte not yet decoded, up to the chunk's end) as GB18030. A
// character cut at the end is kept in gbk_carry_ rather than failing the chunk, so
// that it is decoded whole with the next chunk.
std::optional<std::string> CleanDecoder::decode_gbk_fallback(std::string_view raw) {
  if (raw.find(kReplacementUtf8) != std::string_view::npos) return std::nullopt;
  if (raw.find('\0') != std::string_view::npos) return std::nullopt;
  const std::size_t tail = gb18030_incomplete_tail(raw);
  const std::string_view body = raw.substr(0, raw.size() - tail);
  const bool body_ascii = all_ascii(body);
  if (body_ascii && tail == 0) return std::nullopt;
  std::optional<std::string> text = body_ascii ? std::string(body) : try_decode_gbk(body);
  if (!text) return std::nullopt;
  gbk_carry_.assign(raw.substr(body.size()));
  decoder_ = StreamDecoder(Encoding::kUtf8, false);
  // Only a real GBK character counts as detection; a lone lead byte after ASCII may
  // still turn out to be noise in UTF-8 output.
  if (!body_ascii && !detected_encoding_) detected_encoding_ = "gbk";
  return text;
}

std::string CleanDecoder::decode_chunk(std::string_view chunk) {
  if (!auto_detect_) return decoder_.decode(chunk, false);
  if (!gbk_carry_.empty()) {
    // The previous chunk was GBK and ended inside a character: continue as GBK first.
    // The UTF-8 decoder was reset by that fallback and holds nothing.
    std::string raw = std::move(gbk_carry_);
    gbk_carry_.clear();
    raw.append(chunk);
    if (auto text = decode_gbk_fallback(raw)) return std::move(*text);
    return decoder_.decode(raw, false);
  }
  // The bytes the UTF-8 decoder holds from the previous chunk belong to this one's
  // fallback: a GBK character may have been cut there.
  const std::string held = decoder_.held_bytes();
  std::string text = decoder_.decode(chunk, false);
  if (text.find(kReplacementUtf8) != std::string::npos) {
    if (auto gbk = decode_gbk_fallback(held + std::string(chunk))) return std::move(*gbk);
  }
  return text;
}

std::string CleanDecoder::strip_controls(std::string_view text) { return stripper_.strip(text); }

std::string CleanDecoder::push(std::string_view chunk) {
  std::string out;
  push_to(chunk, out);
  return out;
}

void CleanDecoder::push_to(std::string_view chunk, std::string& out) {
  // ASCII output (the bulk of it) is its own UTF-8 decoding: strip it where it lies.
  // Nothing is held then that a GBK fallback could take.
  if (gbk_carry_.empty() && decoder_.pass_ascii(chunk)) {
    stripper_.strip_to(chunk, out);
    return;
  }
  stripper_.strip_to(decode_chunk(chunk), out);
}

std::string CleanDecoder::finish() {
  std::string text;
  if (!gbk_carry_.empty()) {
    text = kReplacementUtf8;  // a GBK character the stream never finished
    gbk_carry_.clear();
  }
  text += decoder_.decode({}, true);
  return strip_controls(text);
}

DecodedText decode_with_encoding(std::optional<std::string_view> label, std::string_view bytes) {
  if (label) {
    if (auto e = encoding_for_label(*label)) return {decode_whole(*e, bytes), std::nullopt};
  }
  if (is_valid_utf8(bytes)) return {std::string(bytes), std::nullopt};
  if (auto gbk = try_decode_gbk(bytes)) return {std::move(*gbk), std::string("gbk")};
  std::string out;
  out.reserve(bytes.size() + 16);
  utf8_decode_lossy(bytes, out, true);
  return {std::move(out), std::nullopt};
}

}  // namespace vorn
